"""Helpers for the desktop program's tests: its environment, the stand-in collectors, the library
driver `bv-desktop-probe`, and the program `busvane` under Xvfb with a private session bus."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

from . import collector as bvc
from .proc import OutputLog, terminate

HERE = Path(__file__).resolve().parent
IDENTFAKE = HERE / "identfake.py"
STAND_IN = HERE.parent / "stand-in"


def build_dir() -> Path:
    d = os.environ.get("BV_BUILD_DIR")
    if not d:
        raise RuntimeError("BV_BUILD_DIR is not set (ctest sets it)")
    return Path(d)


def probe_exe() -> str:
    return str(build_dir() / "bv-desktop-probe")


def env(root: Path, **extra: str | None) -> dict[str, str]:
    """The clean environment of bvtest.collector, with the collector's data in the default folder
    ($XDG_DATA_HOME/Busvane), where the desktop program looks for the port file."""
    e = bvc.base_env(root)
    e.pop("BV_DB", None)
    e.pop("BV_FRESH", None)
    e["BV_SYSTEMCTL_LOG"] = str(root / "systemctl.log")
    e["PATH"] = f"{STAND_IN}:{e['PATH']}"
    e["BV_VERSION"] = bvc.version()
    for k, v in extra.items():
        if v is None:
            e.pop(k, None)
        else:
            e[k] = v
    return e


def data_dir(e: dict[str, str]) -> Path:
    return Path(e["XDG_DATA_HOME"]) / "Busvane"


def port_file(e: dict[str, str]) -> Path:
    return data_dir(e) / "collector.port"


def app_log(e: dict[str, str]) -> str:
    p = Path(e["XDG_STATE_HOME"]) / "Busvane" / "app.log"
    return p.read_text(encoding="utf-8") if p.exists() else ""


def app_log_lines(e: dict[str, str]) -> list[str]:
    """The log's messages without their time stamps."""
    return [re.sub(r"^\[\d+\] ", "", ln) for ln in app_log(e).splitlines()]


def systemctl_calls(e: dict[str, str]) -> list[list[str]]:
    p = Path(e["BV_SYSTEMCTL_LOG"])
    return [json.loads(ln) for ln in p.read_text().splitlines()] if p.exists() else []


class Fake:
    """identfake.py as a process; `requests()` lists what it was asked."""

    def __init__(self, e: dict[str, str], log: Path, *args: str):
        self.log = log
        self.proc = subprocess.Popen([sys.executable if sys.executable.startswith("/usr/bin") else "/usr/bin/python3",
                                      str(IDENTFAKE), "--log", str(log), *args], env=e,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.out = OutputLog(self.proc, "fake")
        self.port = int(self.out.wait(r"^BV_LISTENING (\d+)$", 10, stream="stdout").group(1))

    def requests(self) -> list[dict]:
        return [json.loads(ln) for ln in self.log.read_text().splitlines()] if self.log.exists() else []

    def asked(self, method: str, path: str) -> bool:
        return any(r["method"] == method and r["path"] == path for r in self.requests())

    def stop(self) -> None:
        terminate(self.proc, 2)


def script(path: Path, body: str) -> Path:
    """An executable shell script (the stand-in for a collector program that misbehaves)."""
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return path


class Probe:
    """`bv-desktop-probe discover PROGRAM` running; `result` is its first answer."""

    def __init__(self, e: dict[str, str], program: str | Path, timeout: float = 60):
        self.proc = subprocess.Popen([probe_exe(), "discover", str(program)], env=e, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self._line(timeout)
        self.result = json.loads(line)

    def _line(self, timeout: float) -> str:
        import select
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            self.proc.kill()
            raise TimeoutError("probe gave no answer")
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("probe ended without answer: " + self.proc.stderr.read())
        return line

    def stop_child(self, timeout: float = 10) -> dict:
        self.proc.stdin.write("stop\n")
        self.proc.stdin.flush()
        answer = json.loads(self._line(timeout))
        self.proc.wait(timeout)
        return answer

    def leave(self) -> None:
        """Ends the probe without stopping its child."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(10)


def run_probe(e: dict[str, str], *args: str) -> dict:
    cp = subprocess.run([probe_exe(), *args], env=e, capture_output=True, text=True, timeout=60)
    assert cp.returncode == 0, cp.stderr
    return json.loads(cp.stdout.splitlines()[0])


def pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended too.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


# ---- the program under Xvfb ---------------------------------------------------------------------

class Session:
    """Xvfb and a private session bus (dbus-daemon), both ended by close()."""

    def __init__(self, root: Path):
        root.mkdir(parents=True, exist_ok=True)
        self.root = root
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.display = ":" + self.xvfb.stdout.readline().decode().strip()
        bus = root / "bus"
        self.dbus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                      f"--address=unix:path={bus}"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.bus = self.dbus.stdout.readline().decode().strip()
        self.runtime = root / "runtime"
        self.runtime.mkdir(mode=0o700, exist_ok=True)

    def env(self, e: dict[str, str], trace: Path) -> dict[str, str]:
        out = dict(e)
        out.update(DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus, XDG_RUNTIME_DIR=str(self.runtime),
                   BV_APP_TRACE=str(trace), GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1",
                   BV_APP_CHECK_DELAY_S="3600",  # no periodic check during a test
                   # No GPU here; the web process's sandbox needs user namespaces that root in a
                   # container may not get.
                   LIBGL_ALWAYS_SOFTWARE="1", WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
        return out

    def close(self) -> None:
        terminate(self.dbus, 2)
        terminate(self.xvfb, 2)


def app_folder(dest: Path, with_collector: bool = True) -> Path:
    """A program folder of its own: busvane (and bv-collector) linked from the build folder."""
    dest.mkdir(parents=True, exist_ok=True)
    names = ["busvane"] + (["bv-collector"] if with_collector else [])
    for n in names:
        try:
            os.link(build_dir() / n, dest / n)
        except OSError:
            shutil.copy2(build_dir() / n, dest / n)
    return dest


class App:
    """busvane running under a Session; `events()` reads its trace."""

    def __init__(self, exe: Path, env: dict[str, str], *args: str, cwd: Path | None = None):
        self.env, self.trace = env, Path(env["BV_APP_TRACE"])
        self.proc = subprocess.Popen([str(exe), *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = OutputLog(self.proc, "busvane")

    def events(self, kind: str | None = None) -> list[dict]:
        if not self.trace.exists():
            return []
        evs = [json.loads(ln) for ln in self.trace.read_text().splitlines() if ln.strip()]
        for ev in evs:
            ev.pop("ms", None)  # timing is the benchmark's business
        return [ev for ev in evs if kind is None or ev["event"] == kind]

    def wait_event(self, kind: str, count: int = 1, timeout: float = 30, **match) -> dict:
        def found():
            evs = [ev for ev in self.events(kind) if all(ev.get(k) == v for k, v in match.items())]
            return evs[count - 1] if len(evs) >= count else None
        return bvc.wait_until(found, timeout, 0.05, what=f"{kind} {match} #{count}")

    def children(self) -> list[int]:
        out = []
        for d in Path("/proc").iterdir():
            if d.name.isdigit():
                try:
                    stat = (d / "stat").read_text()
                except OSError:
                    continue
                if int(stat.rsplit(") ", 1)[1].split()[1]) == self.proc.pid:
                    out.append(int(d.name))
        return out

    def collector_child(self) -> int | None:
        for pid in self.children():
            try:
                if Path(f"/proc/{pid}/exe").resolve().name == "bv-collector":
                    return pid
            except OSError:
                pass
        return None

    def stop(self) -> int:
        return terminate(self.proc, 8)


def activate_action(env: dict[str, str], name: str) -> None:
    """What a click on the menu item does: the application's action, over the session bus."""
    subprocess.run(["gdbus", "call", "--session", "--dest", "de.busvane", "--object-path", "/de/busvane",
                    "--method", "org.gtk.Actions.Activate", name, "[]", "{}"], env=env, check=True,
                   capture_output=True, timeout=10)


def x_windows(env: dict[str, str], title: str) -> list[str]:
    cp = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], env=env, capture_output=True,
                        text=True, timeout=10)
    return cp.stdout.split()


def press(env: dict[str, str], title: str, key: str, timeout: float = 15) -> None:
    """Gives the visible window with this title (a regular expression) the focus and presses a key."""
    wid = bvc.wait_until(lambda: (x_windows(env, title) or [None])[0], timeout, 0.1, what=f"window {title}")
    subprocess.run(["xdotool", "windowfocus", "--sync", wid, "key", "--clearmodifiers", key], env=env, check=True,
                   timeout=10)


def close_window(env: dict[str, str], title: str) -> None:
    """Asks the window to close as a window manager would (WM_DELETE_WINDOW)."""
    wid = int(bvc.wait_until(lambda: (x_windows(env, title) or [None])[0], 15, 0.1, what=f"window {title}"))
    code = f"""
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
d = x.XOpenDisplay(None)
class Ev(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_char * 96)]
ev = Ev()
ev.type = 33  # ClientMessage
ev.window = {wid}
ev.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
ev.format = 32
ev.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XSendEvent(d, {wid}, 0, 0, ctypes.byref(ev))
x.XFlush.argtypes = [ctypes.c_void_p]
x.XFlush(d)
"""
    subprocess.run(["/usr/bin/python3", "-c", code], env=env, check=True, timeout=10)


def screenshot(env: dict[str, str], path: Path) -> None:
    code = ("import gi; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; "
            "w = Gdk.get_default_root_window(); "
            "Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height()).savev(%r, 'png', [], [])" % str(path))
    subprocess.run(["/usr/bin/python3", "-c", code], env=env, check=True, timeout=20)
