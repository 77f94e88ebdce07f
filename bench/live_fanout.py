#!/usr/bin/python3
"""Live feed fan-out: the real collector records routing indications sent to 224.0.23.12:3671
at a fixed rate while many WebSocket clients follow /api/live. Runs in a network namespace of
its own (needs root).

    bench/live_fanout.py [--collector build/bv-collector] [--clients 50] [--rate 2000] [--seconds 30]

Prints how many telegrams were sent and stored, whether every client received every stored
telegram once and in order, and the delay from a telegram's receive time (its `t`) to its
arrival at a client: median, 99th percentile and maximum over all clients. Exit status 1 when a
client missed a telegram or got one twice.
"""

from __future__ import annotations

import argparse
import base64
import json
import multiprocessing as mp
import os
import selectors
import socket
import statistics
import struct
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "collector" / "tests" / "e2e"))

from bvtest import collector as bvc  # noqa: E402
from bvtest import netns  # noqa: E402

sys.path.insert(0, str(HERE))
from capture_routing import cpu_seconds, indications, send_at  # noqa: E402  (the routing sender)


# ---- a small WebSocket reader (server frames are never masked) ----

class Ws:
    def __init__(self, port: int, path: str = "/api/live"):
        self.sock = socket.create_connection(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(head[:100])
        self.buf = head.split(b"\r\n\r\n", 1)[1]
        self.parts: list[bytes] = []
        self.sock.setblocking(False)

    def messages(self) -> list[bytes]:
        """Reads what is there; returns the complete messages."""
        try:
            while chunk := self.sock.recv(1 << 20):
                self.buf += chunk
        except BlockingIOError:
            pass
        out = []
        while len(self.buf) >= 2:
            b0, b1 = self.buf[0], self.buf[1]
            n, at = b1 & 0x7F, 2
            if n == 126:
                if len(self.buf) < 4:
                    break
                n, at = struct.unpack(">H", self.buf[2:4])[0], 4
            elif n == 127:
                if len(self.buf) < 10:
                    break
                n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
            if len(self.buf) < at + n:
                break
            payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
            if b0 & 0x0F in (0, 1, 2):
                self.parts.append(payload)
                if b0 & 0x80:
                    out.append(b"".join(self.parts))
                    self.parts = []
        return out


def client_process(port: int, n: int, ready, control, results) -> None:
    """Follows the feed on n connections until told how many rows to expect. Messages are only
    stamped while they arrive (rows counted, not parsed), so the client adds little delay."""
    conns = [Ws(port) for _ in range(n)]
    sel = selectors.DefaultSelector()
    for i, c in enumerate(conns):
        sel.register(c.sock, selectors.EVENT_READ, i)
    got: list[list[tuple[float, bytes]]] = [[] for _ in conns]
    counts = [0] * n
    ready.put(n)
    expect, deadline = None, None
    while True:
        for key, _ in sel.select(0.05):
            i = key.data
            for msg in conns[i].messages():
                got[i].append((time.time() * 1000.0, msg))
                counts[i] += msg.count(b'"id":')
        if expect is None and not control.empty():
            expect, deadline = control.get()
        if expect is not None and (min(counts) >= expect or time.time() > deadline):
            break
    ids: list[list[int]] = [[] for _ in conns]
    delays: list[float] = []
    arrivals: list[tuple[int, float]] = []  # (first row id of a batch, arrival)
    lagged = 0
    for i, msgs in enumerate(got):
        for at, msg in msgs:
            rows = json.loads(msg)
            if not isinstance(rows, list):
                lagged += 1
                continue
            arrivals.append((rows[0]["id"], at))
            for r in rows:
                ids[i].append(r["id"])
                delays.append(at - r["t"])
    results.put((ids, delays, lagged, arrivals))


def stored(c) -> int:
    rows = c.get("/api/telegrams?since_id=0&limit=1000000").json()["rows"]
    return len(rows)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--collector", default=str(HERE.parent / "build" / "bv-collector"))
    ap.add_argument("--clients", type=int, default=50)
    ap.add_argument("--per-process", type=int, default=10)
    ap.add_argument("--rate", type=int, default=2000)
    ap.add_argument("--seconds", type=float, default=30)
    a = ap.parse_args()
    os.environ["BV_COLLECTOR"] = a.collector

    netns.enter_fresh()
    root = Path(tempfile.mkdtemp(prefix="bv-live-bench-"))
    c = bvc.start(root)
    try:
        c.wait_log(r"Oberfläche: http://")
        res = c.post("/api/connect", json={"host": "127.0.0.1", "mode": "routing"})
        assert res.status == 200, res
        bvc.wait_until(lambda: any(e["kind"] == "connect" for e in c.get("/api/events").json()["events"]),
                       what="routing listener")

        ctx = mp.get_context("fork")
        ready, results = ctx.Queue(), ctx.Queue()
        procs, controls = [], []
        left = a.clients
        while left > 0:
            n = min(a.per_process, left)
            left -= n
            ctl = ctx.Queue()
            p = ctx.Process(target=client_process, args=(c.port, n, ready, ctl, results))
            p.start()
            procs.append(p)
            controls.append(ctl)
        connected = sum(ready.get(timeout=30) for _ in procs)

        sent = int(a.rate * a.seconds)
        frames = indications(sent)
        cpu0, wall0 = cpu_seconds(c.proc.pid), time.perf_counter()
        send_at(a.rate, frames)
        cpu = (cpu_seconds(c.proc.pid) - cpu0) / (time.perf_counter() - wall0)
        # Everything sent is stored within a few writer batches; then the clients get the count.
        bvc.wait_until(lambda: stored(c) >= sent, timeout=20, interval=0.5, what="all telegrams stored")
        total = stored(c)
        for ctl in controls:
            ctl.put((total, time.time() + 20))
        got = [results.get(timeout=60) for _ in procs]
        for p in procs:
            p.join(10)
    finally:
        c.stop()

    want = list(range(1, total + 1))
    complete = sum(1 for ids, *_ in got for x in ids if x == want)
    delays = sorted(d for _, ds, *_ in got for d in ds)
    lagged = sum(lg for _, _, lg, _ in got)
    # How far apart the clients got the same batch: what the fan-out itself adds.
    by_batch: dict[int, list[float]] = {}
    for *_, arrivals in got:
        for first, at in arrivals:
            by_batch.setdefault(first, []).append(at)
    spread = sorted(max(v) - min(v) for v in by_batch.values())
    p99 = delays[int(0.99 * (len(delays) - 1))]
    print(f"{connected} clients, {a.rate} telegrams/s for {a.seconds:g} s: sent {sent}, stored {total}")
    print(f"collector cpu while sending: {cpu * 100:.0f} % of one core")
    print(f"clients with every stored telegram once and in order: {complete} of {connected}; "
          f"lag notices: {lagged}")
    print(f"delay receive → client (ms): median {statistics.median(delays):.1f}, "
          f"p99 {p99:.1f}, max {delays[-1]:.1f} over {len(delays)} deliveries")
    print(f"spread between the first and the last client getting one batch (ms): "
          f"median {statistics.median(spread):.1f}, p99 {spread[int(0.99 * (len(spread) - 1))]:.1f} "
          f"over {len(spread)} batches")
    return 0 if complete == connected and total == sent else 1


if __name__ == "__main__":
    sys.exit(main())
