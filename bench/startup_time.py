#!/usr/bin/env python3
"""Time from exec of bv-collector to its "BV_LISTENING" line, on an empty data folder.

Usage: startup_time.py [path/to/bv-collector] [runs]
Runs inside its own network namespace (unshare -n) so the fixed port never collides.
Prints the median, min and max in milliseconds.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def once(exe: str) -> float:
    with tempfile.TemporaryDirectory() as root:
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": root,
            "XDG_DATA_HOME": root + "/share",
            "XDG_STATE_HOME": root + "/state",
            "XDG_CONFIG_HOME": root + "/config",
            "BV_DB": root + "/data/collector.db",
            "BV_PORT": "0",
            "BV_FRESH": "",
            "BV_SERVICE_DRYRUN": "1",
        }
        t0 = time.perf_counter()
        p = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL)
        try:
            for line in p.stdout:
                if line.startswith(b"BV_LISTENING "):
                    return (time.perf_counter() - t0) * 1000
            raise RuntimeError("collector ended without announcing its port")
        finally:
            p.kill()
            p.wait()


def main() -> None:
    if os.environ.get("BV_BENCH_NS") != "1":
        os.execvp("unshare", ["unshare", "-n", "env", "BV_BENCH_NS=1", sys.executable, *sys.argv])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    here = os.path.dirname(os.path.abspath(__file__))
    exe = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "bv-collector")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    once(exe)  # warm the page cache
    times = sorted(once(exe) for _ in range(runs))
    print(f"exec → BV_LISTENING over {runs} runs: median {statistics.median(times):.1f} ms, "
          f"min {times[0]:.1f} ms, max {times[-1]:.1f} ms")


if __name__ == "__main__":
    main()
