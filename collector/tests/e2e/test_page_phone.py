"""The phone layout, the help and the tour in headless Chromium against a collector recording from
knxd: bottom bar with "Mehr", the phone home, the ticker narrowed to a main group, rotation past
640 px, dark mode and reduced motion; and no German text in the help, tour and phone views of the
five other copies."""

from __future__ import annotations

import re

import pytest

from bvtest import plantdb
from bvtest.browser import run as run_browser, run_asking

SCRIPT = "phone_browser.mjs"
PROJECT = {"name": "Haus", "gas": {
    "1/2/3": {"name": "Licht Flur", "dpt": "1.001"},
    "12/2/3": {"name": "Licht Garten", "dpt": "1.001"},
    "1/7/3": {"name": "Licht Bad", "dpt": "1.001"},
}}


@pytest.fixture
def recording(start_collector, start_knxd, tmp_path, page_file):
    knxd = start_knxd()
    root = tmp_path / "rec"
    plantdb.store_iface(root / "data" / "collector.db", "127.0.0.1", 3671, "busmon")
    c = start_collector(root=root, env={"BV_UI": page_file})
    plantdb.wait_event(c.db, "connect")
    r = c.request("PUT", "/api/project", json={"version": 1, "savedAt": 1, "project": PROJECT})
    assert r.status < 300, r
    return c, knxd


def test_phone_layout_home_ticker_and_rotation(recording):
    c, knxd = recording

    def answer(what, msg):
        assert what == "write"
        before = plantdb.count(c.db)
        for ga, value in msg["writes"]:
            knxd.group_write(ga, value)
        plantdb.wait_telegrams(c.db, before + len(msg["writes"]))
        return {}

    r = run_asking(SCRIPT, "phone", answer, timeout=300, url=c.url, dbPath=str(c.db))
    assert r["errors"] == []
    nav = r["nav"]
    assert nav["labels"] == ["Start", "Ticker", "ETS-Diff", "Mehr"]
    assert nav["bottom"] == 844 and nav["height"] < 100  # a bottom bar
    assert nav["minTarget"] >= 44  # touch targets
    home = r["home"]
    assert (home["phone"], home["view"], home["overview"]) == (True, "live", False)
    assert "Gerade geschaltet" in home["heads"]
    assert home["figures"] == ["Telegramme", "Abdeckung", "offene"]
    assert r["changes"][:3] == ["1/7/3", "12/2/3", "1/2/3"]
    # main group 1: 1/2/3 and 1/7/3, never 12/2/3 — also for rows arriving while it shows
    assert any("ganze Hauptgruppe 1" in s for s in r["sugg"])
    assert r["chip"] == "1"
    assert r["ticked"] == ["1/7/3", "1/2/3"]
    assert r["tickedLive"] == ["1/2/3", "1/2/3", "1/7/3", "1/2/3"]
    # the last write repeated the value: not a change
    assert r["onlyChanges"] == {"pressed": "true", "cards": ["1/2/3", "1/7/3", "1/2/3"]}
    assert r["light"] == {"bg": "rgb(243, 244, 247)", "pulse": "pulse", "scheme": "light dark"}
    assert r["dark"] == {"bg": "rgb(9, 11, 16)", "pulse": "none", "scheme": "light dark"}
    assert r["more"] == ["Telegramme", "Gruppenadressen", "Geräte", "Empfehlungen", "ETS-Abgleich", "Busqualität",
                         "Modbus", "Hilfe", "Einstellungen", "Anlage exportieren", "Auf anderem Gerät öffnen"]
    assert r["help"]["Daten"] == r["dbPath"]
    assert r["help"]["Startprotokoll der App"] == "~/.local/state/Busvane/app.log"
    assert r["dialog"] == {"title": "Routingzähler und Beobachtungspunkt", "button": "Verstanden"}
    assert r["closed"] is True
    assert r["rotated"] == {"view": "live", "phone": False, "hash": "#live"}


# German texts of the help, the tour and the phone views; none may show in another copy.
GERMAN = [
    "Gerade geschaltet", "Wertänderungen", "Live-Ticker", "Nur Änderungen", "Auf GA oder Gerät eingrenzen", "Mehr",
    "Vollständige Liste", "Einstellungen", "Hilfe", "Erste Schritte", "Begriffe", "Häufige Fragen", "Fehlersuche",
    "Einführung noch einmal ansehen", "Verstanden", "Willkommen bei Busvane", "Verbindung und Aufzeichnung",
    "Busaktivität", "Unterwegs", "Beenden", "Zurück", "Weiter", "Los geht's", "Startprotokoll",
    "Hintergrunddienstes", "Abdeckung", "Telegramme", "Abweichungen", "Empfehlungen", "Gruppenadressen", "Geräte",
    "Schnittstelle", "Aufzeichnung", "Rechner", "Lücken", "nicht", "und", "oder", "der", "die", "das",
]
# what stays German on purpose: the project's own names
DATA = re.compile(r"Licht (Flur|Garten|Bad)|Haus")


@pytest.mark.parametrize("lang", ["de", "en", "nl", "fr", "it", "es"])
def test_no_german_in_help_tour_and_phone_views(recording, lang):
    c, _ = recording
    r = run_browser(SCRIPT, "texts", timeout=300, url=c.url, lang=lang)
    assert r["errors"] == []
    text = DATA.sub("", r["text"])
    assert len(text) > 3000
    found = [w for w in GERMAN if re.search(rf"(?<![\w-]){re.escape(w)}(?![\w-])", text)]
    if lang == "de":  # the German copy shows them: the search itself works
        assert len(found) >= len(GERMAN) - 2, set(GERMAN) - set(found)
        # the tour: steps on their views, a spotlight where the element is shown; the welcome and
        # the QR step (no LAN address in this namespace, so no QR button) centred on a dark window
        tour = r["tour"]
        assert [s["view"] for s in tour] == ["live", "live", "live", "tel", "abw", "rec", "live", "live"]
        assert [s["spot"] for s in (tour[1], tour[2], tour[3], tour[6])] == [True] * 4
        assert [(s["spot"], s["centred"]) for s in (tour[0], tour[7])] == [(False, True)] * 2
        assert r["ended"] == {"left": 0, "done": "true"}
        return
    if lang == "nl":
        found = [w for w in found if w not in ("die",)]  # a Dutch word too
    assert found == [], f"{lang}: {found}"
    umlauts = r"[äöß]" if lang == "es" else r"[äöüß]"  # Spanish writes "ü" too (antigüedad)
    assert not re.search(umlauts, text), re.findall(rf".{{30}}{umlauts}.{{30}}", text)[:5]
