#!/usr/bin/python3
"""Export and import of a whole plant: POST /api/export (into Downloads), GET /api/export-file
(the download read to its end) and POST /api/import of that archive, on a plant of 1,000,000
telegrams, beside `sqlite3 .backup` followed by `gzip -6` of the same database file.

Reports the median wall time of each and how far the collector's peak resident memory grew above
its resident memory before each operation.

    bench/transfer_bench.py [--collector build/bv-collector] [--rows 1000000] [--runs 3]

Only loopback is used: the collector is given no interface and serves on 127.0.0.1.
"""

import argparse
import json
import os
import re
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from history_bench import fill, start, status_kb, stop  # noqa: E402


def send(port, method, target, body_path=None):
    """One request; a body is sent from the file. Returns (seconds, status, answer bytes)."""
    size = body_path.stat().st_size if body_path else 0
    buf = bytearray(1 << 20)
    with socket.create_connection(("127.0.0.1", port)) as s:
        t = time.perf_counter()
        s.sendall(f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  f"Content-Type: application/octet-stream\r\nContent-Length: {size}\r\n\r\n".encode())
        if body_path:
            with open(body_path, "rb") as f:
                s.sendfile(f)
        n = 0
        head = b""
        while k := s.recv_into(buf):
            if not head:
                head = bytes(buf[:k])
            n += k
        dt = time.perf_counter() - t
    status = int(head.split(b" ")[1])
    if status != 200:
        sys.exit(f"{method} {target}: {head[:300]!r}")
    return dt, n, head


def measured(pid, fn):
    """(result of fn, resident growth in MB at its peak)."""
    Path(f"/proc/{pid}/clear_refs").write_text("5")
    before = status_kb(pid, "VmRSS")
    out = fn()
    return out, (status_kb(pid, "VmHWM") - before) / 1024


def reference(db, tmp):
    t = time.perf_counter()
    subprocess.run(["sqlite3", str(db), f".backup '{tmp / 'ref.db'}'"], check=True)
    backup = time.perf_counter() - t
    subprocess.run(["gzip", "-6", "-f", str(tmp / "ref.db")], check=True)
    total = time.perf_counter() - t
    size = (tmp / "ref.db.gz").stat().st_size
    (tmp / "ref.db.gz").unlink()
    return backup, total, size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--collector", default=str(Path(__file__).resolve().parent.parent / "build" / "bv-collector"))
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", help="keep the plant here (reused between runs)")
    a = ap.parse_args()

    root = Path(a.dir) if a.dir else Path(tempfile.mkdtemp(prefix="bv-transfer-bench-"))
    root.mkdir(parents=True, exist_ok=True)
    p, _ = start(a.collector, root)  # creates the schema
    stop(p)
    db = root / "collector.db"
    fill(db, a.rows)
    with sqlite3.connect(db) as c:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db_mb = db.stat().st_size / 1e6

    p, port = start(a.collector, root)
    runs = {"export": [], "export-file": [], "import": [], "backup": [], "backup+gzip": []}
    growth = {"export": [], "export-file": [], "import": []}
    archive_mb = ref_mb = 0
    try:
        for _ in range(a.runs):
            (dt, _, head), g = measured(p.pid, lambda: send(port, "POST", "/api/export"))
            answer = json.loads(head.partition(b"\r\n\r\n")[2])
            archive = Path(answer["path"])
            archive_mb = answer["size"] / 1e6
            runs["export"].append(dt)
            growth["export"].append(g)
            (dt, _, _), g = measured(p.pid, lambda: send(port, "GET", "/api/export-file"))
            runs["export-file"].append(dt)
            growth["export-file"].append(g)
            (dt, _, _), g = measured(p.pid, lambda: send(port, "POST", "/api/import", archive))
            runs["import"].append(dt)
            growth["import"].append(g)
            archive.unlink()
            backup, total, size = reference(db, root)
            ref_mb = size / 1e6
            runs["backup"].append(backup)
            runs["backup+gzip"].append(total)
    finally:
        stop(p)

    print(f"rows {a.rows}, database {db_mb:.1f} MB, archive {archive_mb:.1f} MB, "
          f"gzip -6 {ref_mb:.1f} MB, {a.runs} runs each")
    for k, v in runs.items():
        g = f", peak resident growth max {max(growth[k]):.1f} MB" if k in growth else ""
        print(f"{k:12s} median {statistics.median(v):.3f} s (min {min(v):.3f}, max {max(v):.3f}){g}")


if __name__ == "__main__":
    main()
