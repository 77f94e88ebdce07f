"""Onboarding and settings in headless Chromium against the real collector: the first plant with
knxd, files that cannot be used, the settings a browser elsewhere in the network sees, a fixed
access password, and an archive taken over."""

from __future__ import annotations

import sqlite3
import time

import guardkit as gk
from bvtest.browser import run as run_browser

SCRIPT = "onb_browser.mjs"
LAN = "10.77.0.1"


def browser(scenario: str, timeout: float = 300, **arg) -> dict:
    return run_browser(SCRIPT, scenario, timeout=timeout, **arg)


def project_doc(c) -> dict:
    r = c.get("/api/project")
    assert r.status == 200, r
    return r.json()["project"]


def put_project(c, name: str) -> None:
    r = c.request("PUT", "/api/project", json={"version": 1, "savedAt": 1, "project": {
        "name": name, "plantName": name, "source": "none", "file": "", "gas": {}, "devices": {}, "lines": {}}})
    assert r.status < 300, r


def test_first_plant_with_knxd_and_a_second_browser(start_collector, start_knxd, page_file):
    start_knxd()
    c = start_collector(env={"BV_UI": page_file})
    r = browser("first_plant", url=c.url)
    assert r["errors"] == []
    start = r["start"]
    assert (start["view"], start["title"], start["steps"], start["finishDisabled"]) == (
        "onb", "Neue Anlage anlegen", ["1", "2", "3"], True)
    assert r["pressed"] == ["tunnel"]
    assert r["box"].startswith("✓ Verbunden · Tunnel · Kanal ") and "Telegramme empfangen" in r["box"]
    assert "IP 127.0.0.1" in r["box"]
    assert r["steps"] == ["✓", "2", "✓"]
    assert r["title"] == "Lindenweg 7"
    assert "Anlage „Lindenweg 7“ angelegt" in r["toasts"]
    assert "Keine Schnittstelle" in r["pillOff"] and "127.0.0.1" in r["pillOn"]
    again = r["toasts"].index("Verbinde neu mit 127.0.0.1 …")
    assert "Verbunden" in r["toasts"][again + 1:]
    # stored on the collector, with the default port, before background recording was asked for
    p = project_doc(c)
    assert (p["plantName"], p["place"], p["source"]) == ("Lindenweg 7", "Familie Berger, Graz", "none")
    assert p["iface"] == {"host": "127.0.0.1", "port": 3671, "mode": "tunnel"}
    st = c.get("/api/status").json()
    assert st["iface"] == {"host": "127.0.0.1", "port": 3671, "mode": "tunnel"}
    assert st["connection"]["state"] == "connected"
    calls = r["calls"]
    assert "POST /api/connect" in calls and "PUT /api/project" in calls
    if start["svc"] is not None:
        assert start["svc"] is True  # on by default on a computer
        assert calls.index("PUT /api/project") < calls.index("POST /api/service")
    # a second browser gets the plant from the collector
    s = browser("second", url=c.url)
    assert s["errors"] == []
    assert (s["view"], s["title"]) == ("live", "Lindenweg 7")


def test_bad_files_lose_nothing(start_collector, page_file):
    c = start_collector(env={"BV_UI": page_file})
    r = browser("bad_files", url=c.url)
    assert r["errors"] == []
    assert r["txt"] == "Bitte eine .knxproj- oder .csv-Datei verwenden" and r["overlayHidden"]
    # a missing password shows the form without an error line; a wrong one says so
    assert r["askPw"] == {"err": None, "pill": "Passwort nötig", "focused": "projPw"}
    assert r["wrongPw"] == {"err": "Das Passwort ist falsch. Bitte das Projektpasswort aus der ETS verwenden.", "form": True}
    assert "ETS 5.7" in r["rightPw"]["line"] and "Gruppenadressen" in r["rightPw"]["summary"]
    assert r["rightPw"]["name"] == "Testhaus"  # a typed name stays
    assert r["corrupt"]["err"].startswith("Import fehlgeschlagen: „Kaputt.knxproj“ ist keine ETS-Projektdatei.")
    assert (r["corrupt"]["pill"], r["corrupt"]["finishDisabled"]) == ("Fehler", False)
    assert r["csv"] == "Die Datei enthält keine lesbaren Telegramme."
    assert r["bva"] == "Anlage übernehmen?"
    assert r["kept"]["name"] == "Testhaus" and r["kept"]["err"].startswith("Import fehlgeschlagen")
    assert r["title"] == "Testhaus"
    assert r["replaced"] == {"view": "abw", "source": "zwei.csv"} and r["toast"] == "2 Telegramme geladen"
    p = project_doc(c)
    assert (p["plantName"], p["source"]) == ("Testhaus", "none")


def test_settings_from_the_network_and_on_the_machine(start_collector, page_file):
    gk.add_peer_addresses()
    c = start_collector(env={"BV_UI": page_file})
    put_project(c, "Halle Süd")
    assert gk.request_from("127.0.0.1", c.port, "POST", "/api/access-password", json={"password": "geheim12"}).status == 200
    lan = browser("settings", url=f"http://{LAN}:{c.port}/", cookie=gk.token("geheim12"))
    assert lan["errors"] == []
    assert lan["tabs"] == ["anlage", "verbindung", "daten", "allgemein"]
    seen = {tab: v for tab, v in lan["cards"].items()}
    assert not any(v["accessForm"] or v["del"] or v["importBtn"] or v["lang"] for v in seen.values())
    assert not any("accessCard" in v["ids"] or "langCard" in v["ids"] for v in seen.values())
    assert seen["daten"]["ids"] == ["card5"]
    # the archive comes as a download from the plant the browser shows
    assert lan["download"]["url"] == "/api/export-file" and lan["download"]["name"].endswith(".bva")

    local = browser("settings", url=c.url, local=True)
    assert local["errors"] == []
    assert local["tabs"] == ["anlage", "verbindung", "daten", "dauer", "allgemein"]
    cards = local["cards"]
    assert {"card1", "card2"} <= set(cards["anlage"]["ids"])
    assert "card3" in cards["verbindung"]["ids"] and "accessCard" in cards["verbindung"]["ids"]
    assert cards["verbindung"]["accessForm"] and cards["verbindung"]["accessFixed"] is None
    assert cards["daten"]["del"] and cards["daten"]["importBtn"]
    assert cards["allgemein"]["lang"]
    # on the machine itself the archive goes into Downloads and the dialog says so
    assert local["download"]["dialog"] == "Export fertig"
    assert "im Ordner „Downloads“" in local["download"]["chip"]
    assert len(list((c.root / "home").rglob("*.bva"))) == 1
    assert local["update"]["ver"] == "Busvane 0.1.44"
    assert local["update"]["line"].startswith("Version 0.2.0 verfügbar · gesucht 05.01. ")
    assert local["set"] == {"state": "Kennwort ist gesetzt", "off": True}
    assert local["removed"] == "Kein Kennwort"
    assert local["lang"] == "fr"
    assert c.get("/api/lang").json()["lang"] == "fr"


def test_a_fixed_access_password_offers_no_form(start_collector, page_file):
    c = start_collector(env={"BV_UI": page_file, "BV_PASSWORD": "festgelegt1"})
    put_project(c, "Halle Süd")
    r = browser("settings", url=c.url)
    assert r["errors"] == []
    v = r["cards"]["verbindung"]
    assert "accessCard" in v["ids"] and not v["accessForm"]
    assert v["accessFixed"] == "Das Kennwort wurde beim Start festgelegt (BV_PASSWORD) und lässt sich nur dort ändern."


def test_an_exported_archive_is_taken_over(start_collector, page_file, tmp_path):
    old = start_collector(env={"BV_UI": page_file})
    put_project(old, "Umzug")
    con = sqlite3.connect(old.db, timeout=30)
    now = int(time.time() * 1e6)
    with con:
        con.executemany("INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
                        "VALUES(?,2,4361,2563,1,2,1,NULL,6,0,NULL)", ((now - k * 1_000_000,) for k in range(3)))
    con.close()
    r = old.post("/api/export")
    assert r.status == 200, r
    new = start_collector(env={"BV_UI": page_file})
    t = browser("take_over", url=new.url, archive=r.json()["path"])
    assert t["errors"] == []
    assert "UMZUG.BVA" in t["ask"] and "Sicherungen" in t["ask"]
    assert "„Umzug“ mit 3 Telegrammen ist jetzt auf diesem Rechner." in t["done"]
    assert t["title"] == "Umzug"
    assert t["asked"] == ["Aufzeichnung, ETS-Projekt und Notizen von „Umzug“ löschen? Das lässt sich nicht rückgängig machen."]
    assert t["after"] == "Neue Anlage anlegen"
    assert new.get("/api/project").status == 204


# Words of the German copy that no other copy may show in onboarding and settings.
GERMAN = ["Anlage", "Schnittstelle", "Kennwort", "Aufzeichnung", "übernehmen", "Rechner", "suchen", "eingeben",
          "Sprache", "löschen", "Gerät", "Beispiel", "hierher", "auswählen", "Telegramme", "Einstellungen",
          "Verbindung", "Netzwerk", "Daten", "Datei", "Woher", "dauerhaft"]


def test_other_copies_show_no_german(start_collector, page_file):
    c = start_collector(env={"BV_UI": page_file})
    langs = ["en", "nl", "fr", "it", "es"]
    onb = browser("copies", url=c.url, langs=langs, settings=False)
    put_project(c, "Hall 7")
    settings = browser("copies", url=c.url, langs=langs, settings=True)
    for lang in langs:
        for shown in (onb[lang], settings[lang]):
            assert shown["errors"] == [] and shown["lang"] == lang
            text = "\n".join(shown["texts"])
            assert [w for w in GERMAN if w in text] == [], (lang, text)
    assert len(settings["en"]["texts"]) == 5  # every tab, the permanent-recording one included
