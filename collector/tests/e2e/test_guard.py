"""The request guard's decision table, driven from real peers.

Every peer address sits on loopback inside this file's network namespace; each request's socket
is bound to one of them, so the collector sees that address as the peer. The collector is started
once, configured (password through /api/access-password, lock-local with sqlite3) and restarted
on the same data for each combination."""

from __future__ import annotations

import itertools

import pytest

import guardkit as gk

PASSWORD = "richtig-1"

# (method, path): free paths, an API path, page paths, the 4-character "/api", the quit path
# (GET: the guard lets it through from loopback under lock-local, the table answers 405).
PATHS = [
    ("GET", "/touch-icon-180.png"),
    ("GET", "/favicon.ico"),
    ("GET", "/manifest.webmanifest"),
    ("GET", "/api/ident"),
    ("GET", "/api/status"),
    ("POST", "/api/status"),
    ("GET", "/"),
    ("GET", "/nope"),
    ("GET", "/api"),
    ("GET", "/api/quit"),
]
COOKIES = {
    "none": None,
    "valid": f"theme=dark; bv_auth={gk.token(PASSWORD)}; x=1",
    "other password": f"bv_auth={gk.token('falsch-123')}",
}


def expected(loopback: bool, lock_local: bool, password: bool, path: str, cookie: str) -> str:
    free = path in ("/api/ident", "/api/login") or path.endswith((".png", ".ico", ".webmanifest"))
    if free or (loopback and (not lock_local or path == "/api/quit")):
        return "pass"
    if not password or cookie == "valid":
        return "pass"
    return "401" if path.startswith("/api/") else "login page"


def observed(r) -> str:
    if gk.is_login_401(r):
        return "401"
    if gk.is_login_page(r):
        return "login page"
    if r.status in (401, 403) or r.status >= 500 and r.status != 501:
        return f"refused {r.status}"
    return "pass"


@pytest.fixture(scope="module", autouse=True)
def peers():
    gk.add_peer_addresses()


@pytest.mark.parametrize("lock_local,password", list(itertools.product([False, True], [False, True])),
                         ids=lambda v: str(v))
def test_decision_table(start_collector, lock_local, password):
    first = start_collector()
    if password:
        r = first.post("/api/access-password", json={"password": PASSWORD})
        assert r.status == 200 and r.json() == {"accessPw": True, "ok": True}, r
    c = gk.restart_with(start_collector, first, lock_local="1" if lock_local else "0")

    wrong = []
    for (ip, cls), (method, path), (cookie_kind, cookie) in itertools.product(
            gk.PEERS.items(), PATHS, COOKIES.items()):
        headers = {"Cookie": cookie} if cookie else {}
        r = gk.request_from(ip, c.port, method, path, headers=headers)
        want = expected(cls == "loopback", lock_local, password, path, cookie_kind)
        got = observed(r)
        if got != want:
            wrong.append(f"{ip} ({cls}) {method} {path} cookie={cookie_kind}: want {want}, got {got} {r!r}")
    assert not wrong, "\n".join(wrong)


def test_passing_requests_reach_the_table_unchanged(start_collector):
    """What passes gets the table's own answer: icons, the 405 of an unlisted method, 404."""
    first = start_collector()
    first.post("/api/access-password", json={"password": PASSWORD})
    c = gk.restart_with(start_collector, first, lock_local="1")
    cookie = {"Cookie": f"bv_auth={gk.token(PASSWORD)}"}
    for ip in ("127.0.0.1", "10.77.0.1", "8.8.8.8"):
        icon = gk.request_from(ip, c.port, "GET", "/touch-icon-180.png")
        assert icon.status == 200 and icon.header("Content-Type") == "image/png" and icon.body[:4] == b"\x89PNG"
        assert gk.request_from(ip, c.port, "DELETE", "/api/status", headers=cookie).status == 405
        assert gk.request_from(ip, c.port, "GET", "/nope", headers=cookie).status == 404
        assert gk.request_from(ip, c.port, "DELETE", "/api/status").json() == gk.LOGIN_401
    # Under lock-local the quit path needs no cookie from loopback, but from no other peer.
    assert gk.request_from("127.0.0.2", c.port, "GET", "/api/quit").status == 405
    assert gk.is_login_401(gk.request_from("10.77.0.1", c.port, "GET", "/api/quit"))


def test_forwarded_plant_paths_are_guarded(start_collector):
    """Under /p/{id}/ the guard of that plant sees the shortened path: its icons stay free, its
    page and API need the login, and the cookie of the shared password opens them."""
    first = start_collector()
    first.post("/api/access-password", json={"password": PASSWORD})
    first.stop()
    (first.data_dir / "anlagen.json").write_text('[{"id": "main", "created": 0}, {"id": "a1", "created": 1}]')
    c = start_collector(root=first.root)
    ip = "192.168.77.1"
    icon = gk.request_from(ip, c.port, "GET", "/p/a1/touch-icon-180.png")
    assert icon.status == 200 and icon.body[:4] == b"\x89PNG"
    assert gk.is_login_401(gk.request_from(ip, c.port, "GET", "/p/a1/api/status"))
    assert gk.is_login_page(gk.request_from(ip, c.port, "GET", "/p/a1/"))
    assert gk.is_login_page(gk.request_from(ip, c.port, "GET", "/p/a1"))
    cookie = {"Cookie": f"bv_auth={gk.token(PASSWORD)}"}
    assert observed(gk.request_from(ip, c.port, "GET", "/p/a1/api/status", headers=cookie)) == "pass"
    assert gk.request_from(ip, c.port, "GET", "/p/a1/nope", headers=cookie).status == 404
