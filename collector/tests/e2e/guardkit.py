"""Helpers of the access-control and core endpoint tests: requests from a chosen source address,
the password and cookie forms, restarts with meta rows set, meta and event reads."""

from __future__ import annotations

import hashlib
import socket
import sqlite3
from pathlib import Path
from typing import Mapping

from bvtest import netns
from bvtest.collector import Response, request

# Peers of the decision tables, by class; each is put on loopback inside the test's namespace.
PEERS = {
    "127.0.0.1": "loopback",
    "127.0.0.2": "loopback",
    "10.77.0.1": "private",
    "192.168.77.1": "private",
    "169.254.7.1": "link-local",
    "8.8.8.8": "other",
    "172.32.0.1": "other",
}

LOGIN_401 = {"error": "Anmeldung nötig", "login": True}
FORBIDDEN = {"error": "nicht erlaubt"}


def add_peer_addresses() -> None:
    for ip in PEERS:
        if ip != "127.0.0.1":
            netns.add_lo_addr(ip + "/32")


def sha_hex(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


def access_hash(password: str) -> str:
    return sha_hex("qx-portal:" + password)


def token(password: str) -> str:
    return sha_hex("qx-ticket:" + access_hash(password))


def cookie_header(password: str) -> str:
    return f"bv_auth={token(password)}; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax"


def request_from(src: str, port: int, method: str, path: str, *, dst: str | None = None, **kw) -> Response:
    """One request whose socket is bound to `src`, so the collector sees that peer address.
    It goes to `dst` (default: `src` itself, an address of this namespace's loopback)."""
    return request(dst or src, port, method, path, source=src, **kw)


def upgrade_from(src: str, port: int, headers: Mapping[str, str] | None = None,
                 key: str | None = "dGhlIHNhbXBsZSBub25jZQ==", path: str = "/api/live") -> tuple[int, bytes]:
    """A WebSocket upgrade sent from `src` over a plain socket: (status, body); 101 when accepted.
    Host is the address itself unless `headers` names one; key None sends no Sec-WebSocket-Key."""
    fields = {"Host": f"{src}:{port}", "Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13"}
    if key is not None:
        fields["Sec-WebSocket-Key"] = key
    fields.update(headers or {})
    head = f"GET {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields.items()) + "\r\n"
    with socket.create_connection((src, port), timeout=10, source_address=(src, 0)) as s:
        s.sendall(head.encode())
        got = b""
        while b"\r\n\r\n" not in got and (chunk := s.recv(4096)):
            got += chunk
        status_head, _, body = got.partition(b"\r\n\r\n")
        length = 0
        for line in status_head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length and (chunk := s.recv(4096)):
            body += chunk
    return int(status_head.split(b" ", 2)[1]), body


def is_login_page(r: Response) -> bool:
    return (r.status == 200 and r.header("Content-Type") == "text/html; charset=utf-8"
            and '<form id="f">' in r.text and '<input id="pw"' in r.text)


def is_login_401(r: Response) -> bool:
    return r.status == 401 and r.header("Content-Type") == "application/json" and r.json() == LOGIN_401


def restart_with(start_collector, first, env: Mapping[str, str] | None = None, **meta: str):
    """Stop `first`, write meta rows into its main database, start again on the same data."""
    first.get("/favicon.ico")  # answered once the plants have started, so the database exists
    first.stop()
    for k, v in meta.items():
        set_meta(first.db, k, v)
    return start_collector(env, root=first.root)


def get_meta(db: Path, key: str) -> str | None:
    """A meta value of a database, read like any other reader (None when absent)."""
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        row = con.execute("SELECT value FROM meta WHERE key=?", (key,)).fetchone()
        return row[0] if row else None
    finally:
        con.close()


def events(db: Path, kind: str) -> list[str]:
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        return [r[0] for r in con.execute("SELECT text FROM events WHERE kind=? ORDER BY id", (kind,))]
    finally:
        con.close()


def set_meta(db: Path, key: str, value: str) -> None:
    """Writes a meta value before the collector starts (creates the table when needed)."""
    db.parent.mkdir(parents=True, exist_ok=True)
    con = sqlite3.connect(db)
    try:
        con.execute("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT)")
        con.execute("INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                    (key, value))
        con.commit()
    finally:
        con.close()
