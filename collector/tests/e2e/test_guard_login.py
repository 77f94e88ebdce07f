"""Login and access password: cookies, trimming, refusals, fixed passwords, failing storage."""

from __future__ import annotations

import concurrent.futures
import http.client
import json
import threading
import sqlite3
import time

import pytest

import guardkit as gk

SET_TEXT = "Zugangskennwort gesetzt"
REMOVED_TEXT = "Zugangskennwort entfernt"
FIXED_ENV = "Das Kennwort ist beim Start festgelegt (BV_PASSWORD) und kann hier nicht geändert werden."


@pytest.fixture(scope="module", autouse=True)
def peers():
    gk.add_peer_addresses()


def login(c, password, ip="127.0.0.1"):
    return gk.request_from(ip, c.port, "POST", "/api/login", json={"password": password})


def set_password(c, password, ip="127.0.0.1", **kw):
    return gk.request_from(ip, c.port, "POST", "/api/access-password", json={"password": password}, **kw)


def test_password_lifecycle(collector):
    c = collector
    # No password: the login succeeds without a cookie, every peer passes.
    r = login(c, "irgendwas")
    assert (r.status, r.json(), r.header("Set-Cookie")) == (200, {"ok": True}, None)
    assert not gk.is_login_401(gk.request_from("8.8.8.8", c.port, "GET", "/api/status"))

    # Setting: trimmed, stored as its hash, the setting browser gets the cookie.
    r = set_password(c, " \t geheim1  ")
    assert (r.status, r.json()) == (200, {"accessPw": True, "ok": True})
    assert r.header("Set-Cookie") == gk.cookie_header("geheim1")
    assert gk.get_meta(c.db, "access_pw") == gk.access_hash("geheim1")
    assert gk.events(c.db, "access") == [SET_TEXT]

    # The login takes the password exactly as sent.
    r = login(c, "geheim1", ip="10.77.0.1")
    assert (r.status, r.json()) == (200, {"ok": True})
    assert r.header("Set-Cookie") == gk.cookie_header("geheim1")
    r = login(c, " \t geheim1  ", ip="10.77.0.1")
    assert (r.status, r.json(), r.header("Set-Cookie")) == (401, {"error": "Falsches Kennwort"}, None)
    cookie = {"Cookie": f"bv_auth={gk.token('geheim1')}"}
    assert not gk.is_login_401(gk.request_from("10.77.0.1", c.port, "GET", "/api/status", headers=cookie))
    assert gk.is_login_401(gk.request_from("10.77.0.1", c.port, "GET", "/api/status"))

    # Too short, counted in characters; nothing changes.
    for short in ("12345", "  äöüßé ", "ü"):
        r = set_password(c, short)
        assert (r.status, r.json()) == (400, {"error": "Bitte mindestens 6 Zeichen verwenden."}), short
    assert gk.get_meta(c.db, "access_pw") == gk.access_hash("geheim1")

    # A new password invalidates every issued cookie.
    assert set_password(c, "anderes-2").status == 200
    assert gk.is_login_401(gk.request_from("10.77.0.1", c.port, "GET", "/api/status", headers=cookie))

    # Removal: empty or blank; the row stays, empty.
    r = set_password(c, "   ")
    assert (r.status, r.json(), r.header("Set-Cookie")) == (200, {"accessPw": False, "ok": True}, None)
    assert gk.get_meta(c.db, "access_pw") == ""
    assert gk.events(c.db, "access") == [SET_TEXT, SET_TEXT, REMOVED_TEXT]
    assert not gk.is_login_401(gk.request_from("10.77.0.1", c.port, "GET", "/api/status"))
    assert login(c, "x").header("Set-Cookie") is None


def test_bodies_refused_before_the_handler(collector):
    c = collector
    for path in ("/api/login", "/api/access-password"):
        assert c.post(path, body="password=x", headers={"Content-Type": "text/plain"}).status == 415
        assert c.post(path, body="{", headers={"Content-Type": "application/json"}).status == 400
        assert c.post(path, json={"pw": "x"}).status == 422
        assert c.post(path, json={"password": 123456}).status == 422
    # Other members are ignored.
    r = c.post("/api/access-password", json={"password": "geheim1", "x": 1})
    assert (r.status, r.json()) == (200, {"accessPw": True, "ok": True})


@pytest.mark.parametrize("mode", ["plain", "BV_HEADLESS", "server mode"])
def test_access_password_only_from_local_peers(start_collector, mode):
    """Only loopback may set it; in headless mode (BV_HEADLESS=1, or server mode read from the
    main database at start-up) the local network too, never other peers."""
    env = {"BV_HEADLESS": "1"} if mode == "BV_HEADLESS" else None
    c = start_collector(env)
    if mode == "server mode":
        c = gk.restart_with(start_collector, c, server_mode="1")
    headless = mode != "plain"
    for ip, cls in gk.PEERS.items():
        r = set_password(c, "", ip=ip)
        if cls == "loopback" or (headless and cls in ("private", "link-local")):
            assert (r.status, r.json()) == (200, {"accessPw": False, "ok": True}), ip
        else:
            assert (r.status, r.json()) == (403, {"error": "Nur am Rechner des Collectors selbst möglich"}), ip


def test_fixed_passwords_answer_409(start_collector, tmp_path):
    c = start_collector({"BV_PASSWORD": "aus-der-umgebung"})
    r = set_password(c, "neues-kennwort")
    assert (r.status, r.json()) == (409, {"error": FIXED_ENV})
    assert login(c, "aus-der-umgebung").header("Set-Cookie") == gk.cookie_header("aus-der-umgebung")
    c.stop()

    options = tmp_path / "options.json"
    options.write_text(json.dumps({"password": "aus-optionen", "allow_send": False}))
    c = start_collector({"BV_ADDON_OPTIONS": str(options)})
    r = set_password(c, "neues-kennwort")
    assert r.status == 409 and r.header("Set-Cookie") is None
    assert "Add-on" in r.json()["error"]
    assert gk.get_meta(c.db, "access_pw") is None
    assert login(c, "aus-optionen").header("Set-Cookie") == gk.cookie_header("aus-optionen")
    # An options file without a usable password leaves the endpoint working.
    options.write_text(json.dumps({"password": ""}))
    assert set_password(c, "neues-kennwort").status == 200


def test_failed_write_answers_500_without_cookie(collector):
    c = collector
    assert set_password(c, "erstes-1").status == 200
    con = sqlite3.connect(c.db)
    con.executescript("""
        CREATE TRIGGER no_pw_update BEFORE UPDATE ON meta WHEN NEW.key='access_pw'
          BEGIN SELECT RAISE(ABORT, 'read-only for the test'); END;
        CREATE TRIGGER no_pw_insert BEFORE INSERT ON meta WHEN NEW.key='access_pw'
          BEGIN SELECT RAISE(ABORT, 'read-only for the test'); END;
    """)
    con.close()
    for pw in ("zweites-2", ""):
        r = set_password(c, pw)
        assert r.status == 500 and r.header("Set-Cookie") is None, r
        assert "error" in r.json()
    assert gk.get_meta(c.db, "access_pw") == gk.access_hash("erstes-1")
    assert gk.events(c.db, "access") == [SET_TEXT]
    assert login(c, "erstes-1").status == 200


def test_unreadable_main_database_locks_every_login(collector):
    c = collector
    ip = "192.168.77.1"
    assert not gk.is_login_401(gk.request_from(ip, c.port, "GET", "/api/status"))  # no password
    away = c.db.with_name("collector.db.away")
    c.db.rename(away)
    try:
        assert gk.is_login_401(gk.request_from(ip, c.port, "GET", "/api/status"))
        assert gk.is_login_page(gk.request_from(ip, c.port, "GET", "/"))
        r = login(c, "", ip=ip)
        assert (r.status, r.json()) == (401, {"error": "Falsches Kennwort"})
        # Loopback without lock-local is admitted by its address alone.
        assert not gk.is_login_401(gk.request_from("127.0.0.1", c.port, "GET", "/api/status"))
    finally:
        away.rename(c.db)
    assert not gk.is_login_401(gk.request_from(ip, c.port, "GET", "/api/status"))


def test_wrong_passwords_wait_without_holding_other_requests(collector):
    """Many wrong logins wait at once, far more than there are io or pool threads; a request sent
    after all of them is answered before most of them: the delay holds a timer, not a thread."""
    c = collector
    assert set_password(c, "geheim-99").status == 200
    n = 48
    sent = threading.Barrier(n + 1)
    answered = []

    def wrong(i):
        conn = http.client.HTTPConnection("127.0.0.1", c.port, timeout=60)
        try:
            body = json.dumps({"password": f"falsch-{i}"})
            conn.request("POST", "/api/login", body, {"Content-Type": "application/json"})
            sent.wait()
            r = conn.getresponse()
            answered.append((r.status, json.loads(r.read())))
        finally:
            conn.close()

    cookie = {"Cookie": f"bv_auth={gk.token('geheim-99')}"}
    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        futures = [pool.submit(wrong, i) for i in range(n)]
        sent.wait()
        time.sleep(0.1)  # the collector reads what is already on its sockets
        # A LAN request whose cookie the guard checks against the stored password.
        other = gk.request_from("10.77.0.1", c.port, "GET", "/nope", headers=cookie)
        logins_answered_before = len(answered)
        for f in futures:
            f.result()
    assert other.status == 404
    # Sleeping threads would answer nearly all logins first; timers answer none of them.
    assert logins_answered_before < n // 2, f"another request waited for {logins_answered_before} login delays"
    assert answered == [(401, {"error": "Falsches Kennwort"})] * n
