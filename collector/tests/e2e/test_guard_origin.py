"""Cross-site requests: a foreign Origin on a state-changing request or a WebSocket upgrade, and
a DNS name in Host that is not a local one (DNS rebinding), are refused for peers admitted by their
address; x-ingress-path lifts both only from the ingress proxy's address."""

from __future__ import annotations

import socket

import pytest
import websocket  # Debian python3-websocket

import guardkit as gk
from bvtest import netns


INGRESS = "172.30.32.2"
LAN = "192.168.77.1"
PASSES = {"GET": 200, "POST": 200, "upgrade": 101}


@pytest.fixture(scope="module", autouse=True)
def peers():
    gk.add_peer_addresses()
    netns.add_lo_addr(INGRESS + "/32")


def set_pw(c, ip="127.0.0.1", password="", **headers):
    return gk.request_from(ip, c.port, "POST", "/api/access-password", json={"password": password},
                           headers=headers)


def test_foreign_origin_on_post_is_refused(collector):
    c = collector
    own = f"http://127.0.0.1:{c.port}"
    for origin in ("http://evil.example", f"http://127.0.0.1:{c.port + 1}", "null", f"http://127.0.0.2:{c.port}"):
        r = set_pw(c, password="geheim-1", Origin=origin)
        assert (r.status, r.json()) == (403, gk.FORBIDDEN), origin
    assert gk.get_meta(c.db, "access_pw") is None
    # The page's own requests, and clients that send no Origin, pass.
    assert set_pw(c, password="", Origin=own).status == 200
    assert set_pw(c, password="", Origin=f"https://localhost:{c.port}", Host=f"localhost:{c.port}").status == 200
    assert set_pw(c, password="").status == 200
    # Reading is not refused for a foreign Origin.
    assert gk.request_from("127.0.0.1", c.port, "GET", "/api/ident", headers={"Origin": "null"}).status != 403


def test_foreign_origin_on_websocket_upgrade_is_refused(collector):
    c = collector
    url = f"ws://127.0.0.1:{c.port}/api/live"
    for origin in ("http://evil.example", "null"):
        with pytest.raises(websocket.WebSocketBadStatusException) as e:
            websocket.create_connection(url, origin=origin, timeout=10)
        assert e.value.status_code == 403, origin
    # Same origin: not refused by the guard (the live route itself may not be built yet).
    try:
        websocket.create_connection(url, origin=f"http://127.0.0.1:{c.port}", timeout=10).close()
    except websocket.WebSocketBadStatusException as e:
        assert e.status_code != 403


def test_foreign_host_name_from_loopback_is_refused(collector):
    c = collector
    for host in (f"evil.example:{c.port}", "rebind.attacker.test", f"x.localhost:{c.port}"):
        for method, path in (("GET", "/"), ("GET", "/api/ident"), ("POST", "/api/access-password")):
            r = gk.request_from("127.0.0.1", c.port, method, path, headers={"Host": host}, json={"password": ""}
                                if method == "POST" else None)
            assert (r.status, r.json()) == (403, gk.FORBIDDEN), (host, path)
    for host in (f"localhost:{c.port}", f"127.0.0.1:{c.port}", f"10.9.8.7:{c.port}", f"[::1]:{c.port}",
                 f"{socket.gethostname()}:{c.port}", f"busvane:{c.port}", f"busvane.local:{c.port}"):
        assert gk.request_from("127.0.0.2", c.port, "GET", "/api/ident", headers={"Host": host}).status != 403, host
    # Without a password every peer is admitted by its address: the same names count.
    assert gk.request_from("10.77.0.1", c.port, "GET", "/api/ident",
                           headers={"Host": f"busvane.example:{c.port}"}).status == 403
    assert gk.request_from("10.77.0.1", c.port, "GET", "/api/ident",
                           headers={"Host": f"busvane.lan:{c.port}"}).status == 200


def upgrade(src: str, port: int, headers: dict[str, str]) -> int:
    return gk.upgrade_from(src, port, headers)[0]


def attempt(src: str, port: int, method: str, headers: dict[str, str]) -> int:
    """One request of the rebinding table: GET /api/status, POST /api/access-password (setting
    the empty password changes nothing here) or the WebSocket upgrade."""
    if method == "upgrade":
        return upgrade(src, port, headers)
    if method == "GET":
        return gk.request_from(src, port, "GET", "/api/status", headers=headers).status
    return gk.request_from(src, port, "POST", "/api/access-password", json={"password": ""}, headers=headers).status


def test_rebinding_table(start_collector):
    """A rebound page (Host and Origin both the attacker's name) against a headless collector
    without password, from loopback, from a LAN peer and from the ingress proxy's address, with
    and without x-ingress-path; and the names that keep working."""
    c = start_collector({"BV_HEADLESS": "1"})
    port = c.port
    rows = []

    def check(peer_name, src, host, ingress, method, expected):
        headers = {"Host": host, "Origin": f"http://{host}"}
        if ingress:
            headers["X-Ingress-Path"] = "/api/hassio_ingress/Tok-en_1"
        got = attempt(src, port, method, headers)
        rows.append((peer_name, host, "yes" if ingress else "no", method, got))
        assert got == expected, (peer_name, host, ingress, method, got)

    peers = (("loopback", "127.0.0.1"), ("LAN, headless, no password", LAN), ("ingress proxy", INGRESS))
    for peer_name, src in peers:
        for ingress in (False, True):
            for method in ("GET", "POST", "upgrade"):
                exempt = ingress and src == INGRESS
                check(peer_name, src, f"evil.example:{port}", ingress, method, PASSES[method] if exempt else 403)
        # Addresses and local names pass with or without the header.
        for host in (f"{src}:{port}", f"localhost:{port}", f"busvane:{port}", f"busvane.local:{port}",
                     f"box.home.arpa:{port}"):
            for method in ("GET", "POST", "upgrade"):
                check(peer_name, src, host, False, method, PASSES[method])
    print("\npeer | Host | x-ingress-path | request | status")
    for row in rows:
        print(" | ".join(str(x) for x in row))
    assert c.running()


def test_login_admits_any_name(start_collector):
    """Under a password a browser that reaches the collector by any DNS name logs in, and with the
    cookie it passes; the ingress proxy's requests and the page's own requests still pass."""
    c = start_collector({"BV_HEADLESS": "1", "BV_PASSWORD": "geheim-5"})
    name = {"Host": f"busvane.example.com:{c.port}", "Origin": f"http://busvane.example.com:{c.port}"}
    r = gk.request_from(LAN, c.port, "POST", "/api/login", json={"password": "geheim-5"}, headers=name)
    assert r.status == 200 and r.header("Set-Cookie").startswith("bv_auth=")
    cookie = {"Cookie": f"bv_auth={gk.token('geheim-5')}"}
    assert gk.request_from(LAN, c.port, "GET", "/api/status", headers=dict(name, **cookie)).status == 200
    assert upgrade(LAN, c.port, dict(name, **cookie)) == 101
    # Without the cookie: the login first, whatever the name.
    assert gk.is_login_401(gk.request_from(LAN, c.port, "GET", "/api/status", headers=name))
    # Loopback (the page and the desktop program on this machine) is admitted by its address.
    own = {"Host": f"127.0.0.1:{c.port}", "Origin": f"http://127.0.0.1:{c.port}"}
    assert gk.request_from("127.0.0.1", c.port, "GET", "/api/status", headers=own).status == 200
    assert upgrade("127.0.0.1", c.port, own) == 101
    # The ingress proxy logs in like any browser and then passes with its header.
    ha = {"Host": "homeassistant.local:8123", "X-Ingress-Path": "/api/hassio_ingress/Tok-en_1"}
    assert gk.request_from(INGRESS, c.port, "GET", "/api/status", headers=dict(ha, **cookie)).status == 200


def test_ingress_header_counts_only_from_the_proxy(start_collector):
    c = start_collector({"BV_HEADLESS": "1"})
    ingress = {"X-Ingress-Path": "/api/hassio_ingress/Tok-en_1", "Host": "homeassistant.local:8123",
               "Origin": "http://ha.example:8123"}
    assert set_pw(c, ip=INGRESS, **ingress).status == 200
    bad = dict(ingress, **{"X-Ingress-Path": "/api/hassio ingress"})
    for ip, headers in ((INGRESS, bad), ("127.0.0.1", ingress), (LAN, ingress)):
        r = set_pw(c, ip=ip, password="geheim-2", **headers)
        assert (r.status, r.json()) == (403, gk.FORBIDDEN), ip
    assert gk.get_meta(c.db, "access_pw") in (None, "")


def test_checks_follow_how_the_peer_was_admitted(start_collector):
    """Admitted by address (loopback, or any peer while no password is set): checked. Admitted by
    a valid login cookie: not checked. Under lock-local the quit path is checked too."""
    first = start_collector()
    lan = "192.168.77.1"
    foreign = {"Origin": "http://evil.example"}
    r = gk.request_from(lan, first.port, "POST", "/api/login", json={"password": "x"}, headers=foreign)
    assert (r.status, r.json()) == (403, gk.FORBIDDEN)
    assert set_pw(first, password="geheim-7").status == 200
    c = gk.restart_with(start_collector, first, lock_local="1")
    cookie = {"Cookie": f"bv_auth={gk.token('geheim-7')}"}
    r = gk.request_from(lan, c.port, "POST", "/api/status", headers=dict(foreign, **cookie))
    assert r.status == 405  # passed the guard, refused by the table for its method
    r = gk.request_from("127.0.0.1", c.port, "POST", "/api/status", headers=dict(foreign, **cookie))
    assert r.status == 405
    r = gk.request_from("127.0.0.1", c.port, "POST", "/api/quit", headers=foreign)
    assert (r.status, r.json()) == (403, gk.FORBIDDEN)
    assert c.running()
    # Without the cookie the login comes first.
    assert gk.is_login_401(gk.request_from(lan, c.port, "POST", "/api/status", headers=foreign))
