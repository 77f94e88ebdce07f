"""The language setting: reading it with a request's Accept-Language, changing it, who may change it."""

import pytest

from bvtest import netns
from guardkit import get_meta as meta, request_from

LAN_IP = "192.168.1.20"


def from_lan(c, method, path, **kw):
    """A request from a private address of this machine's network (put on loopback)."""
    if LAN_IP not in netns.ip("-4", "addr", "show", "dev", "lo").stdout:
        netns.add_lo_addr(LAN_IP)
    return request_from(LAN_IP, c.port, method, path, **kw)


@pytest.mark.parametrize("header,effective", [
    ("fr-CH, fr;q=0.9, en;q=0.8", "fr"),
    ("en-US, de;q=0.9", "en"),
    ("de;q=0.1, en", "de"),
    ("PT-br, ES", "es"),
    ("*", "en"),
    (None, "en"),
])
def test_auto_follows_the_first_supported_language_of_the_header(collector, header, effective):
    r = collector.get("/api/lang", headers={"Accept-Language": header} if header else None)
    assert r.status == 200
    assert r.header("Content-Type") == "application/json"
    assert r.text == '{"effective":"%s","lang":"auto"}' % effective


def test_stored_language_wins_and_auto_is_stored_as_text(collector):
    assert collector.post("/api/lang", {"lang": "it"}).json() == {"ok": True}
    r = collector.get("/api/lang", headers={"Accept-Language": "de, fr"})
    assert r.json() == {"effective": "it", "lang": "it"}
    assert collector.get("/api/status").json()["lang"] == "it"

    assert collector.post("/api/lang", {"lang": "auto"}).json() == {"ok": True}
    assert meta(collector.db, "lang") == "auto"
    assert collector.get("/api/lang", headers={"Accept-Language": "nl"}).json() == {"effective": "nl", "lang": "auto"}


@pytest.mark.parametrize("value", ["EN", "pt", "", " de", "Auto"])
def test_unknown_language_is_refused_and_nothing_stored(collector, value):
    r = collector.post("/api/lang", {"lang": value})
    assert (r.status, r.json()) == (400, {"error": "Ungültige Anfrage"})
    assert meta(collector.db, "lang") is None


def test_body_shapes(collector):
    assert collector.post("/api/lang", ["es"]).json() == {"ok": True}  # members as an array
    assert meta(collector.db, "lang") == "es"
    assert collector.post("/api/lang", {"other": "de"}).status == 422
    assert collector.post("/api/lang", {"lang": 1}).status == 422
    assert collector.post("/api/lang", body='{"lang":"de","lang":"fr"}',
                          headers={"Content-Type": "application/json"}).status == 422
    assert meta(collector.db, "lang") == "es"


def test_only_local_peers_change_the_language(start_collector):
    c = start_collector()
    r = from_lan(c, "POST", "/api/lang", json={"lang": "de"})
    assert (r.status, r.json()) == (403, {"error": "Nur am Rechner des Collectors selbst möglich"})
    assert meta(c.db, "lang") is None
    # Reading is open to every peer the guard lets in.
    assert from_lan(c, "GET", "/api/lang").json() == {"effective": "en", "lang": "auto"}

    headless = start_collector(env={"BV_HEADLESS": "1"})
    assert from_lan(headless, "POST", "/api/lang", json={"lang": "de"}).json() == {"ok": True}
    assert meta(headless.db, "lang") == "de"
