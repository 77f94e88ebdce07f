#!/usr/bin/python3
"""Routing capture speed: the real collector listens as a routing listener while this script
sends routing indications to 224.0.23.12:3671 at a fixed rate; afterwards every telegram must
be in the plant database. Runs in a network namespace of its own (needs root).

    bench/capture_routing.py [--collector build/bv-collector] [--rates 20000,40000] [--seconds 10]

For each rate it prints the telegrams sent and stored, the ones lost, and the collector's CPU
use (one core = 100 %) while sending and until everything was stored. Exit status 1 when a
telegram of the first rate was lost.
"""

from __future__ import annotations

import argparse
import os
import socket
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "collector" / "tests" / "e2e"))

from bvtest import collector as bvc  # noqa: E402
from bvtest import frames as F  # noqa: E402
from bvtest import netns  # noqa: E402
from bvtest import plantdb as db  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def indications(n: int) -> list[bytes]:
    """n routing indications, each with its number in four data bytes."""
    return [F.routing_indication(F.group_write_ind(0x1101, 0x0800 | (i & 0x7FF), i.to_bytes(4, "big")))
            for i in range(n)]


def send_at(rate: int, frames: list[bytes]) -> float:
    """Sends the frames evenly at `rate` per second; returns the seconds it took."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    dest = (F.ROUTING_GROUP, F.KNX_PORT)
    start = time.perf_counter()
    sent = 0
    total = len(frames)
    while sent < total:
        due = min(total, int((time.perf_counter() - start) * rate) + 1)
        while sent < due:
            s.sendto(frames[sent], dest)
            sent += 1
        time.sleep(0.0005)
    s.close()
    return time.perf_counter() - start


def run_rate(exe: str, rate: int, seconds: float) -> dict:
    root = Path(tempfile.mkdtemp(prefix="bv-capture-bench-"))
    dbp = root / "data" / "collector.db"
    db.store_iface(dbp, "127.0.0.1", 3671, "routing")
    c = bvc.start(root, {"BV_LOG": "warn"}, exe=exe)
    try:
        bvc.wait_until(lambda: db.events(dbp, "connect"), 10, what="routing listener ready")
        frames = indications(int(rate * seconds))
        time.sleep(0.5)
        cpu0 = cpu_seconds(c.proc.pid)
        took = send_at(rate, frames)
        cpu_send = cpu_seconds(c.proc.pid) - cpu0
        t_end = time.perf_counter()
        # Stored once the count stops growing for a second.
        last, stable = -1, time.perf_counter()
        while time.perf_counter() - stable < 1.0:
            n = db.count(dbp)
            if n != last:
                last, stable = n, time.perf_counter()
            time.sleep(0.1)
        drain = stable - t_end
        cpu_all = cpu_seconds(c.proc.pid) - cpu0
        values = {int.from_bytes(r.data, "big") for r in db.telegrams(dbp)}
        return {"rate": rate, "sent": len(frames), "stored": last, "distinct": len(values),
                "lost": len(frames) - len(values & set(range(len(frames)))),
                "send_s": took, "cpu_send": cpu_send / took, "cpu_all": cpu_all / (took + max(drain, 0)),
                "drain_s": drain}
    finally:
        c.stop()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--collector", default=os.environ.get("BV_COLLECTOR", str(HERE.parent / "build" / "bv-collector")))
    ap.add_argument("--rates", default="20000")
    ap.add_argument("--seconds", type=float, default=10)
    a = ap.parse_args()
    a.collector = str(Path(a.collector).resolve())
    netns.enter_fresh()
    results = [run_rate(a.collector, int(r), a.seconds) for r in a.rates.split(",")]
    print(f"{'rate/s':>8} {'sent':>8} {'stored':>8} {'lost':>6} {'send s':>7} {'cpu send':>9} {'cpu all':>8} {'drain s':>8}")
    for r in results:
        print(f"{r['rate']:>8} {r['sent']:>8} {r['stored']:>8} {r['lost']:>6} {r['send_s']:>7.2f} "
              f"{r['cpu_send']:>8.0%} {r['cpu_all']:>8.0%} {r['drain_s']:>8.2f}")
    return 1 if results[0]["lost"] else 0


if __name__ == "__main__":
    sys.exit(main())
