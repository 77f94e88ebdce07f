"""A plant database as the capture tests see it: stored interface settings before the
collector starts, and the recorded telegrams, events and bus acknowledgements afterwards."""

from __future__ import annotations

import json
import sqlite3
from dataclasses import dataclass
from pathlib import Path

from .collector import wait_until


def store_iface(db: Path, host: str, port: int = 3671, mode: str = "busmon") -> None:
    """Write meta `iface` so the collector connects when it starts the plant."""
    db.parent.mkdir(parents=True, exist_ok=True)
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT)")
        c.execute("INSERT OR REPLACE INTO meta(key, value) VALUES('iface', ?)",
                  (json.dumps({"host": host, "port": port, "mode": mode}, separators=(",", ":")),))


@dataclass
class Row:
    id: int
    ts: int
    kind: int
    src: int
    dst: int
    grp: int
    apci: int
    small: int | None
    data: bytes | None
    hop: int | None
    rep: int
    raw: bytes | None


def _query(db: Path, sql: str, args=()) -> list[tuple]:
    c = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
    try:
        return c.execute(sql, args).fetchall()
    except sqlite3.OperationalError as e:  # table not made yet
        if "no such table" in str(e):
            return []
        raise
    finally:
        c.close()


def telegrams(db: Path) -> list[Row]:
    return [Row(*r) for r in _query(db, "SELECT id, ts, kind, src, dst, grp, apci, small, data, hop, rep, raw "
                                        "FROM telegrams ORDER BY id")]


def count(db: Path) -> int:
    return _query(db, "SELECT count(*) FROM telegrams")[0][0] if db.exists() else 0


def events(db: Path, kind: str | None = None) -> list[tuple[str, str]]:
    rows = _query(db, "SELECT kind, text FROM events ORDER BY id")
    return [(k, t) for k, t in rows if kind in (None, k)]


def acks(db: Path) -> tuple[int, int, int]:
    """Sums of (ack, nack, busy) over all minutes."""
    r = _query(db, "SELECT coalesce(sum(ack),0), coalesce(sum(nack),0), coalesce(sum(busy),0) FROM acks")
    return tuple(r[0]) if r else (0, 0, 0)


def wait_telegrams(db: Path, n: int, timeout: float = 15) -> list[Row]:
    """At least n stored telegrams."""
    def enough():
        rows = telegrams(db)
        return rows if len(rows) >= n else None
    return wait_until(enough, timeout, what=f"{n} telegrams in {db}")


def wait_event(db: Path, kind: str, text_part: str = "", nth: int = 1, timeout: float = 15) -> list[str]:
    """Texts of the events of `kind` containing `text_part`, once there are `nth` of them."""
    def hits():
        found = [t for _, t in events(db, kind) if text_part in t]
        return found if len(found) >= nth else None
    try:
        return wait_until(hits, timeout, what=f"event {kind} {text_part!r} #{nth}")
    except TimeoutError as e:
        raise TimeoutError(f"{e}; events: {events(db)}") from None
