"""Hostile HTTP requests against the real collector, from loopback and from a second address:
oversized header fields, large bodies without a login, half-open heads, a reader that stops
reading a large history. After each the collector still runs, has answered the listed status,
its resident memory stays within 64 MiB of its start, and other clients are served meanwhile.
The collector runs under an open-file limit of 1,024 with short HTTP time-outs."""

from __future__ import annotations

import os
import socket
import sqlite3
import threading
from pathlib import Path

import pytest

from bvtest import collector as bvc
from bvtest import netns

PASSWORD = "richtiges-wort"
TIMEOUT_MS = 1500
LAN = "10.9.0.2"  # the second address: a peer of the local network, not loopback
MIB = 1 << 20
SERVING = r"Oberfläche: http://"
ROWS = 1_000_000


def rss(c: bvc.Collector) -> int:
    for line in Path(f"/proc/{c.proc.pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def fill_history(db: Path) -> None:
    con = sqlite3.connect(db)
    with con:
        con.execute(
            "INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "SELECT 1700000000000000 + i * 250, 1, 4353, 2563, 1, 2, NULL, x'ABCD', 6, 0, x'29' FROM n",
            (ROWS - 1,))
    con.close()


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    netns.add_lo_addr(LAN)
    root = tmp_path_factory.mktemp("hostile")
    wrapper = root / "limited-collector"
    wrapper.write_text(f'#!/bin/sh\nulimit -n 1024 && exec "{bvc.binary()}"\n')
    wrapper.chmod(0o755)
    env = {"BV_PASSWORD": PASSWORD, "BV_HTTP_TIMEOUT_MS": str(TIMEOUT_MS)}
    first = bvc.start(root, env)  # makes the databases
    first.wait_log(SERVING)
    first.stop()
    fill_history(first.db)
    c = bvc.start(root, env, exe=str(wrapper))
    c.wait_log(SERVING)
    c.start_rss = rss(c)
    yield c
    c.stop()


def connect(c: bvc.Collector, source: str | None = None, timeout: float = 30) -> socket.socket:
    return socket.create_connection((c.host, c.port), timeout=timeout,
                                    source_address=(source, 0) if source else None)


def status_of(s: socket.socket) -> int:
    """The status of the first answer on the socket (0: closed without one)."""
    got = b""
    try:
        while b"\r\n" not in got:
            piece = s.recv(4096)
            if not piece:
                break
            got += piece
    except ConnectionResetError:
        pass
    parts = got.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[0].startswith(b"HTTP/1.") else 0


def send_and_status(c: bvc.Collector, payload: bytes, source: str | None = None) -> int:
    with connect(c, source) as s:
        s.sendall(payload)
        return status_of(s)


def assert_healthy(c: bvc.Collector) -> None:
    """Still running, within its memory budget, and serving another client from the other address."""
    assert c.running(), c.output
    assert rss(c) - c.start_rss < 64 * MIB, (rss(c), c.start_rss)
    assert bvc.request(c.host, c.port, "GET", "/api/ident", source=LAN).status == 200


HOST = b"Host: 127.0.0.1\r\n"
UPGRADE = (b"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")


def with_field(where: str, n: int) -> bytes:
    big = b"a" * n
    if where == "name":
        return b"GET /api/ident HTTP/1.1\r\n" + HOST + big + b": 1\r\n\r\n"
    if where == "value":
        return b"GET /api/ident HTTP/1.1\r\n" + HOST + b"X-Big: " + big + b"\r\n\r\n"
    if where == "cookie":
        return b"GET /api/ident HTTP/1.1\r\n" + HOST + b"Cookie: bv_auth=" + big[8:] + b"\r\n\r\n"
    if where == "trailer":
        body = b'{"password":"falsch"}'
        return (b"POST /api/login HTTP/1.1\r\n" + HOST + b"Content-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n" + b"%x\r\n" % len(body) + body + b"\r\n0\r\n"
                b"X-Trail: " + big + b"\r\n\r\n")
    assert where == "upgrade"
    return b"GET /api/live HTTP/1.1\r\n" + HOST + UPGRADE + b"Sec-WebSocket-Protocol: " + big + b"\r\n\r\n"


# (where, size, status from loopback, status from the second address without a login)
FIELDS = [(w, n, ok if n == 65533 else 431, remote if n == 65533 else 431)
          for w, ok, remote in (("name", 200, 200), ("value", 200, 200), ("cookie", 200, 200),
                                ("trailer", 401, 401), ("upgrade", 101, 401))
          for n in (65533, 65534, 131072)]


@pytest.mark.parametrize("where,size,local,remote", FIELDS)
def test_oversized_header_fields(hostile, where, size, local, remote):
    assert send_and_status(hostile, with_field(where, size)) == local
    assert send_and_status(hostile, with_field(where, size), source=LAN) == remote
    assert_healthy(hostile)


def upload(c: bvc.Collector, head: bytes, length: int, source: str | None, chunked: bool = False) -> int:
    """Sends the head, then streams `length` zero bytes from one small buffer while the answer is
    read; returns the answer's status. The body is never built in memory."""
    s = connect(c, source)
    zeros = bytes(MIB)

    def pump():
        left = length
        try:
            while left > 0:
                n = min(left, len(zeros))
                s.sendall(b"%x\r\n" % n + zeros[:n] + b"\r\n" if chunked else zeros[:n])
                left -= n
            if chunked:
                s.sendall(b"0\r\n\r\n")
        except OSError:
            pass  # the collector answered and closed: the rest is not wanted

    s.sendall(head)
    t = threading.Thread(target=pump, daemon=True)
    t.start()
    try:
        return status_of(s)
    finally:
        s.close()
        t.join(30)


def body_head(path: str, length: int | None, cookie: str = "") -> bytes:
    size = b"Transfer-Encoding: chunked\r\n" if length is None else b"Content-Length: %d\r\n" % length
    return (b"POST " + path.encode() + b" HTTP/1.1\r\n" + HOST + b"Content-Type: application/json\r\n" + size
            + (b"Cookie: " + cookie.encode() + b"\r\n" if cookie else b"") + b"\r\n")


GB4 = 4 * 1024 * MIB
BODIES = [
    # path, length (None: chunked), streamed bytes, from, status
    ("/api/plants", 100_000_000, 100_000_000, LAN, 401),
    ("/api/plants", None, 100_000_000, LAN, 401),
    ("/api/plants", GB4, GB4, LAN, 401),
    ("/api/send", GB4, GB4, None, 413),
    ("/api/import", 1 << 50, GB4, None, 500),  # declared beyond the free space: refused unread
    ("/api/import", GB4, GB4, LAN, 401),
]


@pytest.mark.parametrize("path,length,streamed,source,status", BODIES)
def test_large_bodies_are_answered_before_they_are_read(hostile, path, length, streamed, source, status):
    head = body_head(path, length)
    assert upload(hostile, head, streamed, source, chunked=length is None) == status
    assert_healthy(hostile)


def test_parallel_uploads_without_login(hostile):
    results = []
    threads = [threading.Thread(target=lambda: results.append(
        upload(hostile, body_head("/api/plants", 250_000_000), 250_000_000, LAN))) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert results == [401] * 8
    assert_healthy(hostile)


def half_open(c: bvc.Collector, n: int, sources: list[str]) -> list[socket.socket]:
    out = []
    for i in range(n):
        try:
            s = connect(c, sources[i % len(sources)], timeout=5)
            s.sendall(b"GET /api/status HTTP/1.1\r\n" + HOST)
            out.append(s)
        except OSError:
            pass  # refused before the accept: the collector is not harmed either
    return out


def ended(socks: list[socket.socket]) -> dict[int, int]:
    """How each connection ended: status of its answer (0: closed without one)."""
    counts: dict[int, int] = {}
    for s in socks:
        s.settimeout(30)
        st = status_of(s)
        counts[st] = counts.get(st, 0) + 1
        s.close()
    return counts


@pytest.mark.parametrize("sources", [["127.0.0.1"], [f"127.0.0.{i}" for i in range(2, 7)]],
                         ids=["one-peer", "five-peers"])
def test_half_open_heads(hostile, sources):
    socks = half_open(hostile, 1100, sources)
    if len(sources) == 1:
        # Past the per-peer cap: another address is served while the heads are held.
        assert bvc.request(hostile.host, hostile.port, "GET", "/api/ident", source=LAN).status == 200
    # The head time-out ends the held ones (no answer); those past the caps got 503 at once (or a
    # reset, when the 503 met the unread head). Held ones end while others are still being made,
    # so how many of each depends on the machine's speed (the caps' exact counts: unit tests).
    counts = ended(socks)
    assert set(counts) <= {0, 503}, counts
    assert_healthy(hostile)


def wal_size(db: Path) -> int:
    try:
        return os.path.getsize(str(db) + "-wal")
    except FileNotFoundError:
        return 0


def checkpoint(db: Path) -> bool:
    """A truncating checkpoint; true when no reader kept it from the whole log."""
    con = sqlite3.connect(db, timeout=0.1)
    try:
        busy, log, done = con.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
        return busy == 0 and log == done
    finally:
        con.close()


def test_stalled_history_reader_lets_the_log_go(hostile):
    s = connect(hostile)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET /api/telegrams?limit=1000000 HTTP/1.1\r\n" + HOST + b"\r\n")
    assert status_of(s) == 200  # then nothing more is read
    # While the answer is held, the reader's snapshot keeps the log from being checkpointed.
    con = sqlite3.connect(hostile.db, timeout=5)
    with con:
        con.execute("CREATE TABLE IF NOT EXISTS filler(b BLOB)")
        for _ in range(20):
            con.execute("INSERT INTO filler VALUES(zeroblob(1048576))")
    con.close()
    assert not checkpoint(hostile.db)
    assert wal_size(hostile.db) > 20 * MIB
    assert bvc.request(hostile.host, hostile.port, "GET", "/api/ident", source=LAN).status == 200
    # The write time-out ends the answer; the log is checkpointed and shrinks back.
    bvc.wait_until(lambda: checkpoint(hostile.db), timeout=60, interval=0.2, what="the reader's end")
    assert wal_size(hostile.db) == 0
    s.close()
    assert_healthy(hostile)


def test_logged_in_lan_browser_still_passes(hostile):
    c = hostile
    assert bvc.request(c.host, c.port, "GET", "/api/status", source=LAN).status == 401
    login = bvc.request(c.host, c.port, "POST", "/api/login", json={"password": PASSWORD}, source=LAN)
    assert login.status == 200, login
    cookie = login.header("Set-Cookie").split(";")[0]
    res = bvc.request(c.host, c.port, "GET", "/api/status", headers={"Cookie": cookie}, source=LAN)
    assert res.status == 200, res
    res = bvc.request(c.host, c.port, "GET", "/api/telegrams?limit=3", headers={"Cookie": cookie}, source=LAN)
    assert res.status == 200 and len(res.json()["rows"]) == 3, res
    # Admitted by its cookie, the body is read and the handler decides (plants: this machine only).
    res = bvc.request(c.host, c.port, "POST", "/api/plants", json={}, headers={"Cookie": cookie}, source=LAN)
    assert res.status == 403, res
    assert_healthy(c)
