"""Start the real bv-collector for a test and talk to it over HTTP and WebSocket."""

from __future__ import annotations

import http.client
import json as jsonlib
import os
import re
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Mapping

from . import netns
from .proc import OutputLog, terminate

LISTENING = re.compile(r"^BV_LISTENING (\d+)$")
STAND_IN = Path(__file__).resolve().parent.parent / "stand-in"


def version() -> str:
    """The version the build gave the program (ctest passes the project version as BV_VERSION)."""
    v = os.environ.get("BV_VERSION")
    if not v:
        raise RuntimeError("BV_VERSION is not set (ctest sets it to the project version)")
    return v


def next_version() -> str:
    """A version just above the program's own (its last number plus one)."""
    parts = version().split(".")
    return ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])


def binary() -> str:
    path = os.environ.get("BV_COLLECTOR")
    if not path:
        raise RuntimeError("BV_COLLECTOR is not set (ctest sets it to the built bv-collector)")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"BV_COLLECTOR={path} is not an executable file")
    return path


def base_env(root: Path) -> dict[str, str]:
    """A clean environment whose every per-user folder lies under `root`."""
    dirs = {k: root / sub for k, sub in (
        ("HOME", "home"), ("XDG_DATA_HOME", "home/.local/share"), ("XDG_STATE_HOME", "home/.local/state"),
        ("XDG_CONFIG_HOME", "home/.config"), ("XDG_CACHE_HOME", "home/.cache"), ("TMPDIR", "tmp"))}
    for d in dirs.values():
        d.mkdir(parents=True, exist_ok=True)
    env = {k: str(v) for k, v in dirs.items()}
    env.update(
        # xdg-open and systemctl are the recording stand-ins: no test opens or shows anything for real.
        PATH=f"{STAND_IN}:" + os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
        LANG="C.UTF-8",
        BV_DB=str(root / "data" / "collector.db"),
        BV_PORT="0",
        BV_FRESH="",
        BV_SERVICE_DRYRUN="1",  # never reach the real service manager
        DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={root}/no-system-bus",  # never inhibit the host's sleep
        DBUS_SESSION_BUS_ADDRESS=f"unix:path={root}/no-session-bus",  # no file manager is asked
    )
    (root / "data").mkdir(exist_ok=True)
    return env


@dataclass
class Response:
    status: int
    headers: http.client.HTTPMessage
    body: bytes

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", "replace")

    def json(self) -> Any:
        return jsonlib.loads(self.body)

    def header(self, name: str) -> str | None:
        return self.headers.get(name)

    def __repr__(self) -> str:
        return f"Response({self.status}, {self.body[:200]!r})"


def request(host: str, port: int, method: str, path: str, *, body: bytes | str | None = None,
            json: Any = None, headers: Mapping[str, str] | None = None, timeout: float = 30,
            source: str | None = None) -> Response:
    """One HTTP/1.1 request. Adds no header of its own except Host and, for
    `json=`, Content-Type application/json (so 415 cases can be written with `body=`).
    `source` binds the client socket to that local address (the peer the server sees)."""
    hdrs = dict(headers or {})
    if json is not None:
        body = jsonlib.dumps(json)
        hdrs.setdefault("Content-Type", "application/json")
    if isinstance(body, str):
        body = body.encode()
    conn = http.client.HTTPConnection(host, port, timeout=timeout,
                                      source_address=(source, 0) if source else None)
    try:
        skip_host = any(k.lower() == "host" for k in hdrs)
        conn.putrequest(method, path, skip_host=skip_host, skip_accept_encoding=True)
        for k, v in hdrs.items():
            conn.putheader(k, v)
        if body is not None or method in ("POST", "PUT", "PATCH"):
            conn.putheader("Content-Length", str(len(body or b"")))
        conn.endheaders(body)
        r = conn.getresponse()
        return Response(r.status, r.headers, r.read())
    finally:
        conn.close()


class Collector:
    """A running bv-collector. `log` holds its standard output and error."""

    def __init__(self, proc: subprocess.Popen, env: dict[str, str], root: Path, log: OutputLog,
                 host: str = "127.0.0.1"):
        self.proc, self.env, self.root, self.log, self.host = proc, env, root, log, host
        self.port = 0

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    @property
    def db(self) -> Path:
        return Path(self.env["BV_DB"])

    @property
    def data_dir(self) -> Path:
        return self.db.parent

    def request(self, method: str, path: str, **kw) -> Response:
        return request(self.host, self.port, method, path, **kw)

    def get(self, path: str, **kw) -> Response:
        return self.request("GET", path, **kw)

    def post(self, path: str, json: Any = None, **kw) -> Response:
        return self.request("POST", path, json=json, **kw)

    def ws(self, path: str = "/api/live", headers: Mapping[str, str] | None = None, timeout: float = 10, **kw):
        """Open a WebSocket (websocket-client's WebSocket) on the collector."""
        import websocket  # Debian python3-websocket
        return websocket.create_connection(f"ws://{self.host}:{self.port}{path}", timeout=timeout,
                                           header=[f"{k}: {v}" for k, v in (headers or {}).items()], **kw)

    def wait_log(self, pattern: str, timeout: float = 10) -> re.Match:
        return self.log.wait(pattern, timeout)

    @property
    def output(self) -> str:
        return self.log.text()

    def running(self) -> bool:
        return self.proc.poll() is None

    def wait_exit(self, timeout: float = 10) -> int:
        rc = self.proc.wait(timeout)
        self.log.join()
        return rc

    def stop(self, timeout: float = 5) -> int:
        """SIGTERM, then SIGKILL after `timeout`; returns the exit status."""
        rc = terminate(self.proc, timeout)
        self.log.join()
        return rc


def start(root: Path, env: Mapping[str, str | None] | None = None, *, port: int = 0,
          args: tuple[str, ...] = (), exe: str | None = None, timeout: float = 20,
          wait_listening: bool = True) -> Collector:
    """Start bv-collector with its data under `root`. `env` entries override the
    clean base environment (None removes one); `port` sets BV_PORT. Waits for
    "BV_LISTENING <port>" unless `wait_listening` is false."""
    netns.assert_isolated()
    root.mkdir(parents=True, exist_ok=True)
    full = base_env(root)
    full["BV_PORT"] = str(port)
    for k, v in (env or {}).items():
        if v is None:
            full.pop(k, None)
        else:
            full[k] = v
    proc = subprocess.Popen([exe or binary(), *args], env=full, cwd=root, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    c = Collector(proc, full, root, OutputLog(proc, "collector"))
    if wait_listening:
        try:
            c.port = int(c.log.wait(LISTENING.pattern, timeout, stream="stdout").group(1))
        except Exception:
            c.stop()
            raise
    return c


def wait_until(cond, timeout: float = 10, interval: float = 0.05, what: str = "condition"):
    """Poll cond() until it returns a true value; returns it or raises TimeoutError."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)

