"""The page: the collector serves the six language copies (GET / at the root and under /p/{id}/),
and the page shell runs in headless Chromium (Debian's chromium driven by playwright-core)."""

from __future__ import annotations

import re

from bvtest.browser import run as run_browser

LANGS = ["de", "en", "nl", "fr", "it", "es"]
NAV_LIVE = {"de": "Übersicht", "en": "Overview", "nl": "Overzicht", "fr": "Vue d'ensemble", "it": "Panoramica",
            "es": "Resumen"}
LIVE_PANEL = {"de": "Live-Telegramme", "en": "Live telegrams", "nl": "Live-telegrammen", "fr": "Télégrammes en direct",
              "it": "Telegrammi in diretta", "es": "Telegramas en directo"}


def browser(scenario: str, **arg) -> dict:
    return run_browser("page_browser.mjs", scenario, **arg)


def put_project(c, base="", **project):
    r = c.request("PUT", f"{base}/api/project", json={"version": 1, "savedAt": 1, "project": project})
    assert r.status < 300, r


def test_each_language_is_a_complete_document(collector):
    c = collector
    for lang in LANGS:
        r = c.get(f"/?sl={lang}")
        assert r.status == 200
        assert r.header("Content-Type") == "text/html; charset=utf-8"
        assert r.header("Cache-Control") == "no-store"
        text = r.text
        assert text.startswith("<!DOCTYPE html>") and text.rstrip().endswith("</html>")
        assert ("<html>" if lang == "de" else f'<html lang="{lang}">') in text, lang
        assert "window.BV_BASE=" not in text
        # Nothing is loaded from elsewhere: every src and href is the page's own or a data URL.
        for url in re.findall(r'<(?:link|script|img|iframe)\b[^>]*\b(?:src|href)="([^"]*)"', text):
            assert url.startswith(("data:", "/manifest.webmanifest", "/touch-icon-180.png")), url
    # The stored setting wins over sl; with "auto" Accept-Language decides when sl names no copy.
    assert c.post("/api/lang", json={"lang": "it"}).status == 200
    assert '<html lang="it">' in c.get("/?sl=fr").text
    assert c.post("/api/lang", json={"lang": "auto"}).status == 200
    assert '<html lang="es">' in c.get("/?sl=pt", headers={"Accept-Language": "pt, es"}).text


def test_override_files_and_base_script(start_collector, tmp_path):
    ui = tmp_path / "ui"
    (ui / "build").mkdir(parents=True)
    (ui / "index.html").write_text("<html><head><title>de</title></head><head></head></html>")
    (ui / "build" / "index.fr.html").write_text("<html lang=\"fr\">sans tête</html>")
    c = start_collector({"BV_UI": str(ui / "index.html")})
    de = {"Accept-Language": "de"}
    cases = [  # (path, headers, body)
        ("/", de, "<html><head><title>de</title></head><head></head></html>"),
        ("/?sl=fr", {}, "<html lang=\"fr\">sans tête</html>"),
        ("/?sl=fr", {"X-Ingress-Path": "/ing/x"}, "<html lang=\"fr\">sans tête</html>"),
        ("/", {**de, "X-Ingress-Path": "/ing/x"},
         "<html><head><script>window.BV_BASE=\"/ing/x\";window.BV_ROOT=\"/ing/x\"</script>"
         "<title>de</title></head><head></head></html>"),
        ("/", {**de, "X-Ingress-Path": "/ing/x y"}, "<html><head><title>de</title></head><head></head></html>"),
    ]
    for path, headers, body in cases:
        r = c.get(path, headers=headers)
        assert (r.status, r.text) == (200, body), (path, headers)
    # Italian has no file beside the override: the built-in Italian copy.
    assert '<html lang="it">' in c.get("/?sl=it").text
    # Under a plant base the collector's own forwarding adds the base.
    plant = c.post("/api/plants", json={}).json()
    r = c.get(f"{plant['base']}/", headers={"X-Ingress-Path": "/ing/x"})
    assert f'window.BV_BASE="/ing/x{plant["base"]}";window.BV_ROOT="/ing/x"' in r.text
    assert r.header("Cache-Control") == "no-store"


def test_each_copy_draws_navigation_and_overview(collector):
    put_project(collector, name="Musterhaus")
    found = browser("copies", url=collector.url, langs=LANGS)
    for lang in LANGS:
        f = found[lang]
        assert f["errors"] == [], (lang, f["errors"])
        assert all(u.startswith(collector.url + "/") for u in f["requests"]), (lang, f["requests"])
        assert f["lang"] == ("" if lang == "de" else lang)
        assert f["nav"] and f["navLabels"][0] == NAV_LIVE[lang], (lang, f["navLabels"])
        assert (f["view"], f["overview"], f["hash"]) == ("live", True, "#live")
        assert LIVE_PANEL[lang] in f["text"], (lang, f["text"])


def test_start_view_from_the_fragment(start_collector):
    fresh = start_collector()
    f = browser("fragments", url=fresh.url, hashes=["#tel"])["#tel"]
    assert (f["nav"], f["view"], f["placeholder"]) == (False, "onb", None)  # no plant: onboarding

    c = start_collector()
    put_project(c, name="Musterhaus")
    found = browser("fragments", url=c.url, hashes=["#col", "#mb", "#onb", "#tel", "#xyz"])
    views = {h: (f["view"], f["hash"]) for h, f in found.items()}
    assert views == {"#col": ("col", "#col"), "#mb": ("live", "#live"), "#onb": ("live", "#live"),
                     "#tel": ("tel", "#tel"), "#xyz": ("live", "#live")}


def test_page_under_a_plant_base(collector):
    plant = collector.post("/api/plants", json={}).json()
    base = plant["base"]
    put_project(collector, base, name="Zweite Anlage")
    f = browser("base", url=collector.url, base=base)
    assert f["errors"] == []
    assert f["injected"] == [base, ""]
    assert f["status"] == plant["id"]
    assert f["fetches"] and all(u.startswith(f"{collector.url}{base}/api/") for u in f["fetches"]), f["fetches"]
    # the page's own live feed and the test's socket, both below the base
    assert f["sockets"] and set(f["sockets"]) == {f"ws://127.0.0.1:{collector.port}{base}/api/live"}
    assert f["overview"]


def test_outside_text_is_shown_as_text(collector):
    f = browser("text_only", url=collector.url)
    bad = '<img src=x id=injected onerror="window.__hit=1">'
    assert (f["injected"], f["hit"]) == (0, 0)
    assert f["title"] == f"Haus {bad}"
    assert f"ETS: {bad}.knxproj" in f["subtitle"]
    assert f"{bad}.csv" in f["source"]
    assert f"{bad} · neuer Versuch in 4 s" in f["pill"]
    assert f["tip"].startswith("Ein sehr langer Anlagenname Ein sehr langer")
