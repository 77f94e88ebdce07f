#!/usr/bin/python3
"""Answer time of GET /api/status on a large plant while several pages poll it.

Builds (once, then reused) a plant database with --rows telegrams, starts bv-collector on it,
bound to 127.0.0.1 only, lets --clients pollers ask every --interval seconds for --seconds, and
prints the answer times (median, 90th percentile, maximum) as one JSON line. Meanwhile telegrams
keep arriving (--rate per second, stored in batches every 150 ms like the plant's writer does), and
the first answer after start-up, which counts every row once, is reported apart.

    bench/status_poll.py --exe build/bv-collector [--rows 10000000] [--clients 5] [--rate 50]
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

RAW = bytes.fromhex("2900bce011010a03020080" + "01")


def collector(exe: str, db: Path, home: Path) -> tuple[subprocess.Popen, int]:
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "XDG_DATA_HOME": str(home / "share"),
           "XDG_STATE_HOME": str(home / "state"), "XDG_CONFIG_HOME": str(home / "config"), "BV_DB": str(db),
           "BV_PORT": "0", "BV_FRESH": "1", "BV_BIND": "127.0.0.1", "BV_SERVICE_DRYRUN": "1", "BV_LOG": "warn"}
    p = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in p.stdout:
        m = re.match(r"BV_LISTENING (\d+)", line)
        if m:
            threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
            return p, int(m.group(1))
    raise RuntimeError("collector did not start")


def status(port: int) -> tuple[float, dict]:
    t0 = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("GET", "/api/status")
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return time.perf_counter() - t0, json.loads(body)


def build_plant(exe: str, db: Path, rows: int, home: Path) -> None:
    """The collector makes the schema; the rows go in without indexes, which it then adds itself."""
    if db.exists():
        con = sqlite3.connect(db)
        have = con.execute("SELECT COALESCE(MAX(id),0) FROM telegrams").fetchone()[0]
        con.close()
        if have >= rows:  # earlier runs added some
            return
        for p in db.parent.glob(db.name + "*"):
            p.unlink()
    db.parent.mkdir(parents=True, exist_ok=True)
    p, port = collector(exe, db, home)
    status(port)  # answered once the plant is open, schema and all
    p.terminate()
    p.wait()
    con = sqlite3.connect(db)
    for ix in ("t_ts", "t_dst_ts", "t_src_ts"):
        con.execute(f"DROP INDEX IF EXISTS {ix}")
    t0 = time.time()
    con.execute(
        "INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<?) "
        "SELECT 1700000000000000 + x*20000, 1, 4352 + x % 200, x % 4096, 1, 2, NULL, X'01', 6, 0, ? FROM c",
        (rows, RAW))
    for i in range(40):
        con.execute("INSERT INTO events(ts,kind,text) VALUES(?,?,?)", (1700000000000000 + i, "info", f"e{i}"))
    con.commit()
    con.close()
    print(f"# {rows} rows written in {time.time() - t0:.0f} s; indexes follow at the next start", file=sys.stderr)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default=os.environ.get("BV_COLLECTOR", "build/bv-collector"))
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--db", type=Path, default=Path(tempfile.gettempdir()) / "bv-bench-status" / "collector.db")
    ap.add_argument("--clients", type=int, default=5)
    ap.add_argument("--interval", type=float, default=3.0)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--rate", type=float, default=50.0, help="telegrams per second arriving meanwhile")
    a = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="bv-bench-home-") as home:
        build_plant(a.exe, a.db, a.rows, Path(home))
        p, port = collector(a.exe, a.db, Path(home))
        try:
            t0 = time.time()
            while True:  # the first start after building adds the indexes
                try:
                    first, doc = status(port)
                    if doc["db"]["count"] >= a.rows:
                        break
                except OSError:
                    pass
                time.sleep(1)
            print(f"# ready after {time.time() - t0:.0f} s", file=sys.stderr)

            times: list[float] = []
            lock = threading.Lock()
            end = time.monotonic() + a.seconds

            def poll(offset: float) -> None:
                time.sleep(offset)
                while time.monotonic() < end:
                    t = time.monotonic()
                    dt, _ = status(port)
                    with lock:
                        times.append(dt)
                    time.sleep(max(0.0, a.interval - (time.monotonic() - t)))

            def arrive() -> None:
                con = sqlite3.connect(a.db, timeout=10)
                n = 0
                while time.monotonic() < end:
                    time.sleep(0.15)
                    k = max(1, round(a.rate * 0.15))
                    con.executemany("INSERT INTO telegrams(ts,kind,src,dst,grp,apci,data,hop,rep,raw) "
                                    "VALUES(?,1,4352,?,1,2,X'01',6,0,?)",
                                    [(int(time.time() * 1e6), (n + i) % 4096, RAW) for i in range(k)])
                    con.commit()
                    n += k
                con.close()
                added.append(n)

            added: list[int] = []
            threads = [threading.Thread(target=poll, args=(i * a.interval / a.clients,)) for i in range(a.clients)]
            if a.rate > 0:
                threads.append(threading.Thread(target=arrive))
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            final = status(port)[1]["db"]["count"]
            if final != doc["db"]["count"] + sum(added):
                raise SystemExit(f"count {final} != {doc['db']['count']} + {sum(added)}")
        finally:
            p.terminate()
            p.wait()

    times.sort()
    print(json.dumps({"bench": "status_poll", "rows": doc["db"]["count"], "clients": a.clients, "added": sum(added),
                      "first_ms": round(first * 1000, 1), "answers": len(times),
                      "median_ms": round(statistics.median(times) * 1000, 1),
                      "p90_ms": round(times[int(len(times) * 0.9)] * 1000, 1),
                      "max_ms": round(times[-1] * 1000, 1)}))


if __name__ == "__main__":
    main()
