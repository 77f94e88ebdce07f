"""knxd as the real KNXnet/IP peer of end-to-end tests.

knxd with the dummy bus driver serves tunnelling (link layer and busmonitor),
routing on 224.0.23.12 and search/description on UDP 3671 of every address of
the namespace. Telegrams are injected through its local socket with knxtool
(knxtool connections take client addresses from the same -E pool as tunnels).
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from . import frames as F
from . import knxclient, netns
from .proc import OutputLog, terminate

KNXD = shutil.which("knxd") or "/usr/bin/knxd"
KNXTOOL = shutil.which("knxtool") or "/usr/bin/knxtool"
MONITOR_PROBE = "31/7/255"  # group address the bus monitor uses to tell it is attached


class Knxd:
    """One knxd process. Start with `start()` (or use as a context manager).

    Options: `addr` (knxd's own individual address), `client_addrs` ("first:count",
    the pool for tunnels and knxtool), `name` (friendly name in descriptions),
    `heartbeat_timeout` (seconds after which a silent tunnel client is dropped),
    `tunnelling`/`routing`/`discovery` (which services the server offers),
    `extra_args` (inserted before the server switch)."""

    def __init__(self, workdir: Path | None = None, *, addr: str = "0.0.1", client_addrs: str = "0.0.2:8",
                 name: str = "busvane-test", heartbeat_timeout: int | None = None, tunnelling: bool = True,
                 routing: bool = True, discovery: bool = True, extra_args: tuple[str, ...] = (),
                 error_level: int | None = None):
        # A private short directory: Unix socket paths are limited to 107 bytes.
        self.dir = Path(tempfile.mkdtemp(prefix="bvknxd-"))
        self.workdir = workdir or self.dir
        self.sock = str(self.dir / "knx.sock")
        self.url = f"local:{self.sock}"
        self.name = name
        self.discovery = discovery
        self.args = [KNXD, "-e", addr, "-E", client_addrs, "-n", name, "-u", self.sock]
        if error_level is not None:
            self.args += ["-f", str(error_level)]
        self.args += list(extra_args)
        self.args += [sw for on, sw in ((discovery, "-D"), (tunnelling, "-T"), (routing, "-R")) if on]
        if heartbeat_timeout is not None:
            self.args.append(f"--arg=heartbeat-timeout={heartbeat_timeout}")
        self.args += ["-S", "-b", "dummy:"]
        self.proc: subprocess.Popen | None = None
        self.log: OutputLog | None = None
        self.logs: list[str] = []  # output of earlier runs (before restarts)

    # ------------------------------------------------------------ lifecycle

    def start(self, timeout: float = 10) -> "Knxd":
        netns.assert_isolated()
        if self.proc and self.proc.poll() is None:
            raise RuntimeError("knxd already running")
        try:
            os.unlink(self.sock)
        except FileNotFoundError:
            pass
        self.proc = subprocess.Popen(self.args, cwd=self.workdir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.log = OutputLog(self.proc, "knxd")
        self._wait_ready(timeout)
        return self

    def _wait_ready(self, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                self.log.join()
                raise RuntimeError(f"knxd ended with status {self.proc.returncode}:\n{self.log.text()}\n"
                                   f"command: {' '.join(self.args)}")
            if self._socket_answers() and (not self.discovery or self.describe(timeout=0.3)):
                return
            if time.monotonic() > deadline:
                raise TimeoutError(f"knxd not ready within {timeout} s:\n{self.log.text()}")
            time.sleep(0.05)

    def _socket_answers(self) -> bool:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(self.sock)
            return True
        except OSError:
            return False
        finally:
            s.close()

    def stop(self, timeout: float = 5) -> int | None:
        if not self.proc:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)  # a paused knxd cannot act on SIGTERM
        terminate(self.proc, timeout)
        self.log.join()
        self.logs.append(self.log.text())
        return self.proc.returncode

    def kill(self) -> None:
        """End knxd at once (SIGKILL): no DISCONNECT goes to its clients."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        self.stop()

    def restart(self, timeout: float = 10) -> "Knxd":
        self.stop()
        return self.start(timeout)

    def pause(self) -> None:
        """SIGSTOP: knxd stays bound but answers nothing until `resume()`."""
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self) -> None:
        self.proc.send_signal(signal.SIGCONT)

    def running(self) -> bool:
        return bool(self.proc) and self.proc.poll() is None

    def output(self) -> str:
        return "\n".join(self.logs + ([self.log.text()] if self.log and self.running() else []))

    def close(self) -> None:
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self) -> "Knxd":
        return self.start() if not self.running() else self

    def __exit__(self, *exc) -> None:
        self.close()

    # ------------------------------------------------------------ injection

    def tool(self, applet: str, *args: str, timeout: float = 10) -> str:
        """Run `knxtool <applet> local:<sock> <args>`; returns its output, raises on failure."""
        cp = subprocess.run([KNXTOOL, applet, self.url, *args], capture_output=True, text=True, timeout=timeout)
        if cp.returncode != 0:
            raise RuntimeError(f"knxtool {applet} {' '.join(args)} failed ({cp.returncode}): "
                               f"{cp.stdout}{cp.stderr}")
        return cp.stdout + cp.stderr

    def group_write(self, ga: str, value: int | bytes) -> None:
        """Group value write on the bus: an int 0..63 travels in the APCI byte
        (groupswrite), bytes follow the APCI (groupwrite)."""
        if isinstance(value, int):
            self.tool("groupswrite", ga, str(value))
        else:
            self.tool("groupwrite", ga, *(f"{b:x}" for b in value))

    def group_response(self, ga: str, value: int | bytes) -> None:
        if isinstance(value, int):
            self.tool("groupsresponse", ga, str(value))
        else:
            self.tool("groupresponse", ga, *(f"{b:x}" for b in value))

    def group_read(self, ga: str) -> None:
        """Group value read; knxtool groupread returns without waiting for an answer."""
        self.tool("groupread", ga)

    def monitor(self, timeout: float = 10) -> "BusMonitor":
        """A bus monitor (knxtool vbusmonitor1) recording every telegram on knxd's bus,
        returned once it has seen a probe telegram to 31/7/255."""
        m = BusMonitor(self)
        deadline = time.monotonic() + timeout
        while True:
            self.group_write(MONITOR_PROBE, 0)
            try:
                m.wait(f"to {MONITOR_PROBE} ", timeout=0.5)
                return m
            except TimeoutError:
                if time.monotonic() > deadline:
                    m.close()
                    raise

    # ------------------------------------------------------------ probing

    def describe(self, host: str = "127.0.0.1", port: int = F.KNX_PORT,
                 timeout: float = 2) -> F.DeviceInfo | None:
        """DESCRIPTION_REQUEST to knxd; the parsed answer, None when none came."""
        return knxclient.describe(host, port, timeout=timeout)


class BusMonitor:
    """knxtool vbusmonitor1 on knxd's local socket; `lines` are its text lines."""

    def __init__(self, knxd: Knxd):
        self.proc = subprocess.Popen([KNXTOOL, "vbusmonitor1", knxd.url], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.log = OutputLog(self.proc, "vbusmonitor1")

    def wait(self, pattern: str, timeout: float = 10) -> re.Match:
        return self.log.wait(pattern, timeout)

    def close(self) -> None:
        terminate(self.proc)
        self.log.join()

    def __enter__(self) -> "BusMonitor":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
