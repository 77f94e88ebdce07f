"""A customer's collector and an office collector that pulls from it, inside the test's network
namespace: the customer's collector has an access password and is reached at 10.44.0.1 on the
namespace's loopback, so its guard sees a peer that is not loopback and checks the cookie.
`FakeCollector` is a scripted HTTP server for answers a real collector never gives."""

from __future__ import annotations

import hashlib
import json
import sqlite3
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from . import netns
from .collector import Collector, wait_until

CUSTOMER_IP = "10.44.0.1"
PASSWORD = "kunde-geheim"
SERVING = r"Oberfläche: http://"  # logged once every plant has started


def cookie(password: str) -> str:
    """The login cookie a collector with this access password accepts."""
    access = hashlib.sha256(("qx-portal:" + password).encode()).hexdigest()
    return "bv_auth=" + hashlib.sha256(("qx-ticket:" + access).encode()).hexdigest()


def add_customer_address() -> None:
    """10.44.0.1 on the namespace's loopback (once per namespace)."""
    netns.assert_isolated()
    have = netns.ip("-4", "addr", "show", "dev", "lo").stdout
    if f"{CUSTOMER_IP}/" not in have:
        netns.ip("addr", "add", f"{CUSTOMER_IP}/32", "dev", "lo")


def start_customer(start_collector, *, root: Path | None = None, port: int = 0) -> Collector:
    add_customer_address()
    c = start_collector({"BV_PASSWORD": PASSWORD}, root=root, port=port)
    c.wait_log(SERVING)  # the plant and its database are there
    return c


def connect_office(office: Collector, customer_port: int, password: str = PASSWORD,
                   host: str = CUSTOMER_IP) -> None:
    r = office.post("/api/connect", {"host": host, "port": customer_port, "mode": "collector", "password": password})
    assert r.status == 200, r


def status(c: Collector) -> dict:
    return c.get("/api/status").json()["connection"]


def wait_state(c: Collector, state: str, timeout: float = 20, message_part: str = "") -> dict:
    def hit():
        s = status(c)
        return s if s["state"] == state and message_part in s["message"] else None
    try:
        return wait_until(hit, timeout, interval=0.1, what=f"state {state} {message_part!r}")
    except TimeoutError as e:
        raise TimeoutError(f"{e}; status: {status(c)}") from None


def rows(db: Path) -> list[tuple]:
    """Every telegram without its id, in id order: what a copy must repeat exactly."""
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
    try:
        return con.execute("SELECT ts, kind, src, dst, grp, apci, small, coalesce(hex(data),''), "
                           "coalesce(hop, 6), rep, coalesce(hex(raw),'') FROM telegrams ORDER BY id").fetchall()
    except sqlite3.OperationalError as e:
        if "no such table" in str(e):
            return []
        raise
    finally:
        con.close()


def put_telegrams(db: Path, n: int, t0: int, dst: int = 0x0A03) -> None:
    """n group writes at t0, t0+1000, … µs, payload the running number."""
    con = sqlite3.connect(db, timeout=10)
    with con:
        con.executemany("INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
                        "VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                        [(t0 + i * 1000, 2, 0x1101, dst, 1, 2, None, (i & 0xFFFFFFFF).to_bytes(4, "big"), 6, 0,
                          b"\xbc\x11\x01\x0a\x03\xe5\x00\x80" + (i & 0xFFFFFFFF).to_bytes(4, "big"))
                         for i in range(n)])
    con.close()


class FakeCollector:
    """Answers every request with `answers[path]` (status, body text) or 404, and records
    (method, target, headers, body) of each request."""

    def __init__(self, host: str = "127.0.0.5", answers: dict[str, tuple[int, str]] | None = None):
        self.answers = dict(answers or {})
        self.requests: list[tuple[str, str, dict, bytes]] = []
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _any(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                fake.requests.append((self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body))
                status, text = fake.answers.get(self.path.split("?")[0], (404, "not found"))
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json" if text[:1] in "{[" else "text/plain")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = _any

        self.server = ThreadingHTTPServer((host, 0), Handler)
        self.host, self.port = host, self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def json_compact(v) -> str:
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)
