"""Network namespaces for end-to-end tests.

Every end-to-end test runs in a network namespace of its own: `enter_fresh()`
moves this process (and so every child it starts afterwards) into a new, empty
namespace with only the loopback interface up and multicast routed over it.
There is no fall-back: when the namespace cannot be made, the caller gets an
exception, never the host network.

`Peer` is a second namespace joined to ours by a veth pair, for tests that
need a KNX or Modbus host that is not on loopback.
"""

from __future__ import annotations

import ctypes
import itertools
import os
import shutil
import signal
import socket
import subprocess
import threading
from typing import Callable, TypeVar

CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)
_HOST_NS = os.stat("/proc/self/ns/net").st_ino  # the namespace the process started in
_counter = itertools.count(1)
T = TypeVar("T")


class NetnsError(RuntimeError):
    pass


def _tool(name: str) -> str:
    path = shutil.which(name) or next(
        (p for p in (f"/usr/sbin/{name}", f"/sbin/{name}", f"/usr/bin/{name}") if os.access(p, os.X_OK)), None)
    if not path:
        raise NetnsError(f"{name} not found (install iproute2/util-linux)")
    return path


def run(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    """Run a command (first word looked up in sbin too) in the current namespace."""
    cp = subprocess.run([_tool(args[0]), *args[1:]], capture_output=True, text=True)
    if check and cp.returncode != 0:
        raise NetnsError(f"{' '.join(args)} failed ({cp.returncode}): {cp.stderr.strip()}")
    return cp


def ip(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    return run("ip", *args, check=check)


def current_ns() -> int:
    return os.stat("/proc/self/ns/net").st_ino


def _unshare_net() -> None:
    if threading.current_thread() is not threading.main_thread():
        raise NetnsError("enter_fresh() must run on the main thread")
    if _libc.unshare(CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise NetnsError(f"unshare(CLONE_NEWNET) failed: {os.strerror(err)} "
                         "(end-to-end tests need root or CAP_SYS_ADMIN; they never use the host network)")


def enter_fresh() -> int:
    """Move the process into a new network namespace: loopback up, 224.0.0.0/4
    routed over loopback from 127.0.0.1. Returns the namespace's inode."""
    before = current_ns()
    _unshare_net()
    ns = current_ns()
    if ns == before or ns == _HOST_NS:
        raise NetnsError("unshare returned without a new network namespace")
    ip("link", "set", "lo", "up")
    ip("route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1")
    assert_isolated()
    return ns


def interfaces() -> list[str]:
    return [name for _, name in socket.if_nameindex()]


def routes() -> list[str]:
    """Every IPv4 route of every table, one text line each."""
    return [ln for ln in ip("-4", "route", "show", "table", "all").stdout.splitlines() if ln.strip()]


def assert_isolated(allowed_prefix: str = "bv") -> None:
    """Raise unless the process sits in a namespace of its own whose only links
    are loopback and veths made by this bench (names starting with `allowed_prefix`)."""
    if current_ns() == _HOST_NS:
        raise NetnsError("still in the host network namespace")
    foreign = [n for n in interfaces() if n != "lo" and not n.startswith(allowed_prefix)]
    if foreign:
        raise NetnsError(f"namespace has foreign interfaces: {foreign}")


def add_lo_addr(cidr: str) -> str:
    """Put one more address on loopback (e.g. '10.77.0.1/32'); returns the address."""
    ip("addr", "add", cidr if "/" in cidr else cidr + "/32", "dev", "lo")
    return cidr.split("/")[0]


def _in_ns_thread(ns_path: str, fn: Callable[[], T]) -> T:
    """Run fn on a short-lived thread that has joined the namespace at ns_path.
    Sockets made there stay in that namespace when used from any thread."""
    out: dict = {}

    def body() -> None:
        try:
            fd = os.open(ns_path, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise NetnsError(f"setns({ns_path}) failed: {os.strerror(ctypes.get_errno())}")
            finally:
                os.close(fd)
            out["value"] = fn()
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=body, name="bv-netns")
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


class Peer:
    """A second namespace joined to the current one by a veth pair.

    Ours gets `local_ip` on `bv<N>a`, the peer gets `peer_ip` on `bv<N>b`
    (both /24). The namespace lives as long as a holder process `sleep`s in it.
    `popen()`/`run()` start programs inside it, `socket()` makes a Python
    socket inside it."""

    def __init__(self, local_ip: str = "10.77.0.1", peer_ip: str = "10.77.0.2", prefix: int = 24,
                 multicast: bool = True):
        n = next(_counter)
        self.local_ip, self.peer_ip = local_ip, peer_ip
        self.local_if, self.peer_if = f"bv{n}a", f"bv{n}b"
        self.holder = subprocess.Popen([_tool("unshare"), "-n", "--", _tool("sleep"), "infinity"])
        self.ns_path = f"/proc/{self.holder.pid}/ns/net"
        try:
            self._wait_holder()
            ip("link", "add", self.local_if, "type", "veth", "peer", "name", self.peer_if,
               "netns", str(self.holder.pid))
            ip("addr", "add", f"{local_ip}/{prefix}", "dev", self.local_if)
            ip("link", "set", self.local_if, "up")
            for args in (("link", "set", "lo", "up"),
                         ("addr", "add", f"{peer_ip}/{prefix}", "dev", self.peer_if),
                         ("link", "set", self.peer_if, "up")):
                self.run("ip", *args)
            if multicast:
                self.run("ip", "route", "add", "224.0.0.0/4", "dev", self.peer_if, "src", peer_ip)
        except BaseException:
            self.close()
            raise

    def _wait_holder(self) -> None:
        mine = current_ns()
        for _ in range(500):
            if self.holder.poll() is not None:
                raise NetnsError("namespace holder process ended")
            try:
                if os.stat(self.ns_path).st_ino != mine:
                    return
            except FileNotFoundError:
                pass
            threading.Event().wait(0.01)
        raise NetnsError("namespace holder did not enter its namespace")

    def _cmd(self, args) -> list[str]:
        return [_tool("nsenter"), f"--net={self.ns_path}", "--", _tool(args[0]), *args[1:]]

    def run(self, *args: str, check: bool = True, **kw) -> subprocess.CompletedProcess:
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        cp = subprocess.run(self._cmd(args), **kw)
        if check and cp.returncode != 0:
            raise NetnsError(f"in peer: {' '.join(args)} failed ({cp.returncode}): {cp.stderr}")
        return cp

    def popen(self, *args: str, **kw) -> subprocess.Popen:
        return subprocess.Popen(self._cmd(args), **kw)

    def call(self, fn: Callable[[], T]) -> T:
        """Run fn inside the peer namespace (on a helper thread) and return its result."""
        return _in_ns_thread(self.ns_path, fn)

    def socket(self, family: int = socket.AF_INET, type: int = socket.SOCK_DGRAM) -> socket.socket:
        return self.call(lambda: socket.socket(family, type))

    def close(self) -> None:
        ip("link", "del", self.local_if, check=False)
        if self.holder.poll() is None:
            self.holder.send_signal(signal.SIGKILL)
        self.holder.wait()

    def __enter__(self) -> "Peer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
