"""One user's world for the service tests: HOME and the XDG folders under a test folder, the
systemctl stand-in first on PATH (never the real service manager), and helpers to run the
collector's command line, read its main database and catch the quit request it sends."""

from __future__ import annotations

import hashlib
import socket
import sqlite3
import subprocess
import threading
from pathlib import Path
from typing import Mapping

import pytest

from . import collector as bvc

STAND_IN = Path(__file__).resolve().parent.parent / "stand-in"
UNIT = "de.busvane.collector.service"
QUIT_REQUEST = (b"POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                b"Connection: close\r\n\r\n")


def sha_hex(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


def password_hash(password: str) -> str:
    return sha_hex("qx-portal:" + password)


def login_cookie(password: str) -> str:
    return "bv_auth=" + sha_hex("qx-ticket:" + password_hash(password))


def can_connect(port: int, host: str = "127.0.0.1") -> bool:
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


class World:
    """Folders and environment of one user. `env` is the collector's environment: the bench's clean
    one without the dry run, with the stand-in first on PATH recording to `calls_log`."""

    def __init__(self, root: Path):
        self.root = root
        env = bvc.base_env(root)
        env.pop("BV_SERVICE_DRYRUN")
        env["PATH"] = f"{STAND_IN}:{env['PATH']}"
        env["BV_SYSTEMCTL_LOG"] = str(root / "systemctl.log")
        self.env = env
        home = Path(env["HOME"])
        self.unit = Path(env["XDG_CONFIG_HOME"]) / "systemd" / "user" / UNIT
        self.service_dir = Path(env["XDG_DATA_HOME"]) / "Busvane-Service"
        self.copy = self.service_dir / "bv-collector"
        self.source_txt = self.service_dir / "source.txt"
        self.db = Path(env["BV_DB"])
        self.port_file = self.db.parent / "collector.port"
        self.setup_log = Path(env["TMPDIR"]) / "bv-collector-setup.log"
        assert home.is_dir()

    def full_env(self, overrides: Mapping[str, str | None] | None = None) -> dict[str, str]:
        env = dict(self.env)
        for k, v in (overrides or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def run(self, *args: str, env: Mapping[str, str | None] | None = None,
            timeout: float = 60) -> subprocess.CompletedProcess:
        """The collector's command line, standard input not a terminal."""
        return subprocess.run([bvc.binary(), *args], env=self.full_env(env), cwd=self.root,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)

    def systemctl(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run([str(STAND_IN / "systemctl"), "--user", *args], env=self.env,
                              capture_output=True, text=True, timeout=60)

    def main_pid(self) -> int:
        return int(self.systemctl("show", "-p", "MainPID", "--value", UNIT).stdout.strip() or 0)

    def stop_service(self) -> None:
        """Ends a service the stand-in still runs (test clean-up)."""
        self.systemctl("stop", UNIT)

    def meta(self, key: str) -> str | None:
        with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True) as db:
            row = db.execute("SELECT value FROM meta WHERE key = ?", (key,)).fetchone()
        return row[0] if row else None

    def events(self) -> list[tuple[str, str]]:
        with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True) as db:
            return db.execute("SELECT kind, text FROM events ORDER BY id").fetchall()


@pytest.fixture
def world(tmp_path):
    """A World under the test's folder; a service still running at the end is stopped."""
    w = World(tmp_path / "user")
    yield w
    w.stop_service()


class QuitCatcher:
    """Listens on 127.0.0.1 like a plain collector and keeps what the first connection sends."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self._data = bytearray()
        self._done = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(10)
            try:
                while chunk := conn.recv(4096):
                    self._data += chunk
            except OSError:
                pass
        self._done.set()

    def received(self, timeout: float = 10) -> bytes | None:
        """The bytes of the first connection once it closed; None when none came."""
        if not self._done.wait(timeout):
            return None
        return bytes(self._data)

    def close(self) -> None:
        self.sock.close()
