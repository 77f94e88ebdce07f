#!/usr/bin/python3
"""Modbus through the collector, inside a network namespace of its own (run as root).

Reads against the libmodbus server of the test tree: the answer time of POST /api/modbus/read
(median, 99th percentile), 50 parallel reads to one endpoint and to 50 endpoints (wall time);
then scans of one /24 network on the default ports: every port refused (addresses on loopback
with nothing listening) and every host silent (a veth whose peer end is down), with the most
sockets the collector held open meanwhile. Prints one JSON line.

    bench/modbus_bench.py --build build [--reads 2000]
"""

from __future__ import annotations

import argparse
import concurrent.futures as cf
import json
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "collector" / "tests" / "e2e"))

from bvtest import collector as bvc  # noqa: E402
from bvtest import modbus as mb  # noqa: E402
from bvtest import netns  # noqa: E402


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def read(c, host="127.0.0.1", addr=0):
    r = c.post("/api/modbus/read", json={"host": host, "kind": "holding", "addr": addr, "count": 10})
    assert r.status == 200 and r.json()["ok"], r
    return r


def sockets(pid: int) -> int:
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


def scan_with_peak(c, query: str) -> tuple[float, int, dict]:
    """Seconds of the scan, the most sockets open beyond those before it, the answer."""
    base = sockets(c.proc.pid)
    peak, done = [base], threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], sockets(c.proc.pid))
            time.sleep(0.005)

    t = threading.Thread(target=watch, daemon=True)
    t.start()
    secs, r = timed(lambda: c.get("/api/modbus/scan" + query, timeout=120))
    done.set()
    t.join()
    assert r.status == 200, r
    return secs, peak[0] - base, r.json()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(HERE.parent / "build"))
    ap.add_argument("--reads", type=int, default=2000)
    a = ap.parse_args()
    os.environ.setdefault("BV_BUILD_DIR", a.build)
    os.environ.setdefault("BV_COLLECTOR", str(Path(a.build) / "bv-collector"))
    netns.enter_fresh()
    out: dict = {}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        mapf = mb.write_map(tmp / "map.txt", mb.unit1_blocks())
        servers = [mb.Server(mapf, "127.0.0.1", 502)]
        servers += [mb.Server(mapf, f"127.0.1.{i}", 502) for i in range(1, 51)]
        c = bvc.start(tmp / "collector", {"BV_LOG": "warn"})
        try:
            read(c)
            times = [timed(lambda: read(c, addr=i % 90))[0] * 1000 for i in range(a.reads)]
            times.sort()
            out["read_ms_p50"] = round(statistics.median(times), 3)
            out["read_ms_p99"] = round(times[int(len(times) * 0.99) - 1], 3)
            with cf.ThreadPoolExecutor(50) as ex:
                list(ex.map(lambda i: read(c, f"127.0.1.{i}"), range(1, 51)))  # connect all first
                out["parallel50_one_endpoint_ms"] = round(
                    timed(lambda: list(ex.map(lambda i: read(c, addr=i), range(50))))[0] * 1000, 1)
                out["parallel50_fifty_endpoints_ms"] = round(
                    timed(lambda: list(ex.map(lambda i: read(c, f"127.0.1.{i}"), range(1, 51))))[0] * 1000, 1)

            netns.add_lo_addr("10.77.0.1/24")
            secs, peak, j = scan_with_peak(c, "?only=1&nets=10.77.0")
            assert j["devices"] == [], j
            out["scan_refused_s"], out["scan_refused_peak_sockets"] = round(secs, 3), peak

            netns.ip("link", "add", "bvmba", "type", "veth", "peer", "name", "bvmbb")
            netns.ip("addr", "add", "10.78.0.1/24", "dev", "bvmba")
            netns.ip("link", "set", "bvmba", "up")  # the peer end stays down: nothing ever answers
            secs, peak, j = scan_with_peak(c, "?only=1&nets=10.78.0")
            assert j["devices"] == [], j
            out["scan_silent_s"], out["scan_silent_peak_sockets"] = round(secs, 3), peak
        finally:
            c.stop()
            for s in servers:
                s.close()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
