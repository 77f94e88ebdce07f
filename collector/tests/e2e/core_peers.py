"""Helpers of the core endpoint tests: requests from a LAN peer, reading the main database."""

from __future__ import annotations

import http.client
import json as jsonlib
import sqlite3
from pathlib import Path
from typing import Any

from bvtest import collector as bvc
from bvtest import netns

LAN_IP = "192.168.1.20"


def from_lan(c: bvc.Collector, method: str, path: str, *, json: Any = None,
             headers: dict[str, str] | None = None, ip: str = LAN_IP) -> bvc.Response:
    """One request whose peer address is `ip` (a private address put on loopback)."""
    if ip not in netns.ip("-4", "addr", "show", "dev", "lo").stdout:
        netns.add_lo_addr(ip)
    hdrs = dict(headers or {})
    body = None
    if json is not None:
        body = jsonlib.dumps(json).encode()
        hdrs["Content-Type"] = "application/json"
    conn = http.client.HTTPConnection(ip, c.port, timeout=30, source_address=(ip, 0))
    try:
        conn.request(method, path, body=body, headers=hdrs)
        r = conn.getresponse()
        return bvc.Response(r.status, r.headers, r.read())
    finally:
        conn.close()


def meta(db: Path, key: str) -> str | None:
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
