"""Cross-site requests: a foreign Origin on a state-changing request or a WebSocket upgrade, and
a foreign DNS name in Host from loopback, are refused for peers admitted without a login cookie."""

from __future__ import annotations

import socket

import pytest
import websocket  # Debian python3-websocket

import guardkit as gk


@pytest.fixture(scope="module", autouse=True)
def peers():
    gk.add_peer_addresses()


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
                 f"{socket.gethostname()}:{c.port}"):
        assert gk.request_from("127.0.0.2", c.port, "GET", "/api/ident", headers={"Host": host}).status != 403, host
    # Another machine naming us by a DNS name is no rebinding case.
    assert gk.request_from("10.77.0.1", c.port, "GET", "/api/ident",
                           headers={"Host": f"busvane.example:{c.port}"}).status != 403


def test_ingress_proxy_header_skips_the_checks(collector):
    c = collector
    ingress = {"X-Ingress-Path": "/api/hassio_ingress/Tok-en_1", "Host": "homeassistant.local:8123",
               "Origin": "http://homeassistant.local:8123"}
    assert set_pw(c, **ingress).status == 200
    bad = dict(ingress, **{"X-Ingress-Path": "/api/hassio ingress"})
    assert set_pw(c, **bad).status == 403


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
