#!/usr/bin/python3
"""Pulling a customer's collector's backlog: an office collector copies a 1,000,000-telegram
recording from another collector over loopback through its sync endpoint.

Reports the time from the connect until every row is stored, the office collector's peak
resident memory, and, once caught up, how many sync requests it makes in 10 s (the status's
`last_rx_ms` changes with each one).

    bench/remote_pull.py [--collector build/bv-collector] [--rows 1000000]

Only loopback is used: both collectors serve on 127.0.0.1 and neither has a KNX interface.
"""

import argparse
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

T0 = 1_700_000_000_000_000


def start(exe, root):
    root.mkdir(parents=True, exist_ok=True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(root), "XDG_DATA_HOME": str(root),
           "XDG_STATE_HOME": str(root), "XDG_CONFIG_HOME": str(root), "BV_DB": str(root / "collector.db"),
           "BV_PORT": "0", "BV_BIND": "127.0.0.1", "BV_SERVICE_DRYRUN": "1", "BV_FRESH": "1"}
    p = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    port = None
    for line in p.stdout:
        m = re.match(r"BV_LISTENING (\d+)", line)
        if m:
            port = int(m.group(1))
        if "Oberfläche: http://" in line:
            break
    if port is None:
        p.kill()
        sys.exit("collector did not start")
    # Keep reading its output so that it never blocks on a full pipe.
    import threading
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
    return p, port


def stop(p):
    p.terminate()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()


def call(port, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def count(db):
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
    try:
        return con.execute("SELECT coalesce(max(id), 0) FROM telegrams").fetchone()[0]
    finally:
        con.close()


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--collector", default="build/bv-collector")
    ap.add_argument("--rows", type=int, default=1_000_000)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        customer, cport = start(a.collector, tmp / "customer")
        stop(customer)
        con = sqlite3.connect(tmp / "customer" / "collector.db")
        with con:
            con.executemany("INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
                            "VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                            ((T0 + i * 1000, 1, 0x1101, 0x0A00 + i % 512, 1, 2, None, (i & 0xFFFF).to_bytes(2, "big"),
                              6, 0, b"\x29\x00\xbc\xe0\x11\x01\x0a\x03\x03\x00\x80" + (i & 0xFFFF).to_bytes(2, "big"))
                             for i in range(a.rows)))
        con.close()
        customer, cport = start(a.collector, tmp / "customer")
        office, oport = start(a.collector, tmp / "office")
        odb = tmp / "office" / "collector.db"
        try:
            t0 = time.monotonic()
            call(oport, "POST", "/api/connect", {"host": "127.0.0.1", "port": cport, "mode": "collector",
                                                 "password": "x"})
            while count(odb) < a.rows:
                time.sleep(0.05)
                if time.monotonic() - t0 > 600:
                    sys.exit(f"not caught up after 600 s: {count(odb)} rows")
            took = time.monotonic() - t0
            rss = peak_rss_mib(office.pid)
            seen = set()
            t1 = time.monotonic()
            while time.monotonic() - t1 < 10:
                seen.add(call(oport, "GET", "/api/status")["connection"]["last_rx_ms"])
                time.sleep(0.05)
            print(f"backlog {a.rows} rows pulled in {took:.1f} s ({a.rows / took:,.0f} rows/s)")
            print(f"office collector peak RSS {rss:.0f} MiB")
            print(f"caught up: {len(seen)} sync requests in 10 s")
        finally:
            stop(office)
            stop(customer)


if __name__ == "__main__":
    main()
