#!/usr/bin/env python3
"""Time from exec of busvane to its window's page load-finished, under Xvfb with a private session
bus: adopting a running collector, and with an own collector start (fresh data folder each run).

Usage: desktop_start.py [build folder] [runs]
Runs inside its own network namespace (unshare -n). Prints median, min and max in milliseconds.
Goals: under 1.5 s adopting, under 3 s with the own start.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def start_session(root: Path):
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    display = ":" + xvfb.stdout.readline().decode().strip()
    dbus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                             f"--address=unix:path={root}/bus"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    bus = dbus.stdout.readline().decode().strip()
    return [xvfb, dbus], display, bus


def env_for(root: Path, display: str, bus: str) -> dict:
    e = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(root), "LANG": "C.UTF-8",
        "XDG_DATA_HOME": f"{root}/share", "XDG_STATE_HOME": f"{root}/state", "XDG_CONFIG_HOME": f"{root}/config",
        "XDG_RUNTIME_DIR": f"{root}/run", "BV_SERVICE_DRYRUN": "1", "DISPLAY": display,
        "DBUS_SESSION_BUS_ADDRESS": bus, "BV_APP_TRACE": f"{root}/trace", "GSETTINGS_BACKEND": "memory",
        "NO_AT_BRIDGE": "1", "LIBGL_ALWAYS_SOFTWARE": "1", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
    }
    os.makedirs(e["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return e


def once(build: Path, adopt: bool, display: str, bus: str) -> tuple[float, float, float]:
    """(exec → load-finished, start hook → collector found, found → load-finished) in ms."""
    with tempfile.TemporaryDirectory() as d:
        root = Path(d)
        e = env_for(root, display, bus)
        collector = None
        if adopt:
            collector = subprocess.Popen([str(build / "bv-collector")], env=dict(e, BV_PORT="8780"),
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            for line in collector.stdout:
                if line.startswith(b"BV_LISTENING "):
                    break
        trace = Path(e["BV_APP_TRACE"])
        t0 = time.perf_counter()
        app = subprocess.Popen([str(build / "busvane")], env=e, stdout=subprocess.DEVNULL,
                               stderr=open(root / "stderr", "wb"))
        try:
            while True:
                evs = {ev["event"]: ev["ms"] for ev in map(json.loads, trace.read_text().splitlines())} \
                    if trace.exists() else {}
                if "load-finished" in evs:
                    return ((time.perf_counter() - t0) * 1000, evs["found"] - evs["start"],
                            evs["load-finished"] - evs["found"])
                if app.poll() is not None:
                    raise RuntimeError("busvane ended before its page loaded: " + (root / "stderr").read_text())
                time.sleep(0.005)
        finally:
            app.terminate()
            app.wait(10)
            if collector:
                collector.kill()
                collector.wait()
            # The next run must not find this one still holding the application's bus name.
            for _ in range(100):
                cp = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                     "--object-path", "/org/freedesktop/DBus", "--method",
                                     "org.freedesktop.DBus.NameHasOwner", "de.busvane"],
                                    env=e, capture_output=True, text=True)
                if "false" in cp.stdout:
                    break
                time.sleep(0.05)


def main() -> None:
    if os.environ.get("BV_BENCH_NS") != "1":
        os.execvp("unshare", ["unshare", "-n", "env", "BV_BENCH_NS=1", sys.executable, *sys.argv])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    here = Path(__file__).resolve().parent
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else here.parent / "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    with tempfile.TemporaryDirectory() as d:
        procs, display, bus = start_session(Path(d))
        try:
            for adopt, label in ((True, "adopting a running collector"), (False, "own collector start")):
                once(build, adopt, display, bus)  # warm the page cache
                got = [once(build, adopt, display, bus) for _ in range(runs)]
                times = sorted(g[0] for g in got)
                print(f"busvane start → page load-finished, {label}, {runs} runs: median "
                      f"{statistics.median(times):.0f} ms, min {times[0]:.0f} ms, max {times[-1]:.0f} ms "
                      f"(median search {statistics.median(g[1] for g in got):.0f} ms, "
                      f"then page {statistics.median(g[2] for g in got):.0f} ms)")
        finally:
            for p in procs:
                p.terminate()
                p.wait()


if __name__ == "__main__":
    main()
