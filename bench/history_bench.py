#!/usr/bin/python3
"""History read of a whole plant: GET /api/telegrams?limit=1000000 on a 1,000,000-row plant,
beside the sqlite3 shell writing the same rows from the same file as JSON.

Reports the median wall time of each (answer read to the end and thrown away) and how far the
collector's peak resident memory grew above its resident memory before the reads.

    bench/history_bench.py [--collector build/bv-collector] [--rows 1000000] [--runs 5]

Only loopback is used: the collector is given no interface and serves on 127.0.0.1.
"""

import argparse
import os
import re
import resource
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

T0 = 1_700_000_000_000_000
QUERY = ("SELECT id,ts,src,dst,grp,apci,small,data,hop,rep FROM telegrams "
         "WHERE id>0 AND ts>=0 ORDER BY id LIMIT 1000000")


def start(exe, root):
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
    return p, port


def stop(p):
    p.terminate()
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def fill(db, rows):
    con = sqlite3.connect(db)
    have = con.execute("SELECT COUNT(*) FROM telegrams").fetchone()[0]
    if have < rows:
        with con:
            con.executemany(
                "INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
                "VALUES(?,1,4353,?,1,2,NULL,?,6,0,?)",
                ((T0 + i * 1000 + (i * 7919) % 1000, 0x0800 + i % 2048, bytes([i % 256, (i >> 8) % 256]),
                  b"\x29\x00\xbc\xe0\x11\x01\x0a\x03\x03\x00\x80\x00\x01") for i in range(have, rows)))
    con.close()


def status_kb(pid, field):
    text = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(rf"^{field}:\s+(\d+) kB", text, re.M).group(1))


def cpu_s(pid):
    """User plus system time of a process so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fetch(port, target):
    """Reads the whole answer off a plain socket and drops it; returns (seconds, bytes)."""
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    with socket.create_connection(("127.0.0.1", port)) as s:
        t = time.perf_counter()
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        n = s.recv_into(view)
        head = bytes(buf[:n])
        while True:
            k = s.recv_into(view)
            if not k:
                break
            n += k
        dt = time.perf_counter() - t
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit(f"answer {head[:40]!r}")
    return dt, n


def shell(db):
    """(wall seconds, cpu seconds) of the sqlite3 shell writing the rows as JSON."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    with open(os.devnull, "wb") as null:
        subprocess.run(["sqlite3", "-readonly", "-json", str(db), QUERY], stdout=null, check=True)
    dt = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return dt, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--collector", default=str(Path(__file__).resolve().parent.parent / "build" / "bv-collector"))
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir", help="keep the plant here (reused between runs)")
    a = ap.parse_args()

    root = Path(a.dir) if a.dir else Path(tempfile.mkdtemp(prefix="bv-history-bench-"))
    root.mkdir(parents=True, exist_ok=True)
    p, _ = start(a.collector, root)  # creates the schema
    stop(p)
    fill(root / "collector.db", a.rows)

    p, port = start(a.collector, root)
    try:
        fetch(port, "/api/telegrams?limit=1")  # first request paths warmed
        Path(f"/proc/{p.pid}/clear_refs").write_text("5")  # peak RSS starts again from here
        before = status_kb(p.pid, "VmRSS")
        ours, our_cpu, size = [], [], 0
        for _ in range(a.runs):
            c0 = cpu_s(p.pid)
            dt, size = fetch(port, "/api/telegrams?limit=1000000")
            ours.append(dt)
            our_cpu.append(cpu_s(p.pid) - c0)
        peak = status_kb(p.pid, "VmHWM")
    finally:
        stop(p)
    shell_runs = [shell(root / "collector.db") for _ in range(a.runs)]
    theirs = [w for w, _ in shell_runs]
    their_cpu = [c for _, c in shell_runs]

    print(f"rows {a.rows}, answer {size / 1e6:.1f} MB on the wire, {a.runs} runs each")
    print(f"collector GET /api/telegrams?limit=1000000: median {statistics.median(ours):.3f} s "
          f"(min {min(ours):.3f}, max {max(ours):.3f}), cpu median {statistics.median(our_cpu):.3f} s")
    print(f"sqlite3 -json, same rows and file:          median {statistics.median(theirs):.3f} s "
          f"(min {min(theirs):.3f}, max {max(theirs):.3f}), cpu median {statistics.median(their_cpu):.3f} s")
    print(f"collector memory: resident before {before / 1024:.1f} MB, peak {peak / 1024:.1f} MB, "
          f"growth {(peak - before) / 1024:.1f} MB")


if __name__ == "__main__":
    main()
