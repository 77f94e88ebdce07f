"""The login page: languages and prefix as the guard serves them, and the page itself in
headless Chromium (Debian's chromium driven by playwright-core)."""

from __future__ import annotations

import pytest

import guardkit as gk
from bvtest.browser import run as run_browser

LAN = "10.77.0.1"
PASSWORD = "richtig-42"


@pytest.fixture(scope="module", autouse=True)
def peers():
    gk.add_peer_addresses()


@pytest.fixture
def protected(start_collector):
    """A collector with an access password; LAN peers meet the login page."""
    c = start_collector()
    assert c.post("/api/access-password", json={"password": PASSWORD}).status == 200
    return c


def page(c, path="/", **headers):
    r = gk.request_from(LAN, c.port, "GET", path, headers=headers)
    assert gk.is_login_page(r), r
    assert r.header("Cache-Control") == "no-store"
    return r.text


def test_language_from_setting_and_accept_language(protected):
    c = protected
    cases = [  # (stored lang, Accept-Language, shown)
        (None, None, "en"), (None, "fr-CH, fr;q=0.9, en;q=0.8", "fr"), ("auto", "de;q=0.1, en", "de"),
        ("auto", "PT-br, ES", "es"), ("auto", "*", "en"), ("it", "de", "it"), ("nl", None, "nl"),
        ("DE", "fr", "fr"), ("", None, "en"),
    ]
    titles = {"de": "Anmeldung", "en": "Sign in", "nl": "Aanmelden", "fr": "Connexion", "it": "Accesso",
              "es": "Iniciar sesión"}
    for stored, accept, shown in cases:
        if stored is not None:
            gk.set_meta(c.db, "lang", stored)
        text = page(c, **({"Accept-Language": accept} if accept else {}))
        assert f'<html lang="{shown}">' in text, (stored, accept)
        assert f"<title>Busvane · {titles[shown]}</title>" in text, (stored, accept)


def test_ingress_prefix(protected):
    c = protected
    text = page(c, **{"X-Ingress-Path": "/api/hassio_ingress/a-B_3"})
    assert 'fetch("/api/hassio_ingress/a-B_3/api/login"' in text
    assert 'href="/api/hassio_ingress/a-B_3/touch-icon-180.png"' in text
    assert 'src="/api/hassio_ingress/a-B_3/touch-icon-180.png"' in text
    for bad in ('/a"b', "/a b", "/a<b", "a/b"):
        text = page(c, **{"X-Ingress-Path": bad})
        assert 'fetch("/api/login"' in text and 'href="/touch-icon-180.png"' in text, bad


def browser(scenario: str, **arg) -> dict:
    return run_browser("login_browser.mjs", scenario, timeout=240, **arg)


LIGHT = {"body": "rgb(243, 244, 247)", "card": "rgb(255, 255, 255)", "field": "rgb(244, 246, 249)",
         "button": "rgb(43, 99, 246)", "text": "rgb(13, 21, 38)", "muted": "rgb(91, 101, 120)",
         "error": "rgb(226, 67, 63)"}
DARK = {"body": "rgb(9, 11, 16)", "card": "rgb(17, 20, 27)", "field": "rgb(22, 26, 35)",
        "button": "rgb(91, 140, 255)", "text": "rgb(238, 241, 247)", "muted": "rgb(154, 163, 182)",
        "error": "rgb(255, 99, 99)"}


def test_login_in_the_browser(protected):
    c = protected
    out = browser("login", url=f"http://{LAN}:{c.port}/", wrong="falsch-1", right=PASSWORD)
    assert out["first_status"] == 200
    assert out["title"] == "Busvane · Sign in" and out["lang"] == "en"
    assert out["focused"] == "pw"
    assert out["light"] == LIGHT
    assert out["dark"] == DARK
    assert out["wrong_status"] == 401
    assert out["error_line"] == "✗"
    assert out["selected"] is True
    assert out["after_has_login_form"] is False
    assert {"name": "bv_auth", "value": gk.token(PASSWORD), "httpOnly": True, "sameSite": "Lax",
            "path": "/"} in out["cookies"]


def test_cross_site_post_in_the_browser(collector):
    c = collector
    out = browser("cross_site", own=f"http://127.0.0.1:{c.port}", foreign=f"http://127.0.0.2:{c.port}")
    assert out["foreign_status"] == 403
    assert out["own"] == {"status": 200, "body": {"accessPw": True, "ok": True}}
    assert gk.get_meta(c.db, "access_pw") == gk.access_hash("eigenes-123")
