"""The group-address, device and deviations views, the drawers, the report and sending in headless
Chromium against the real collector, with knxd as the bus."""

from __future__ import annotations

import time
from pathlib import Path

import pytest

from bvtest import plantdb
from bvtest.browser import run as run_browser, run_asking

E2E = Path(__file__).resolve().parent
SCRIPT = "addr_browser.mjs"
XSS = '<img src=x onerror="window.__xss=1">'


def browser(scenario: str, timeout: float = 600, **arg) -> dict:
    return run_browser(SCRIPT, scenario, timeout=timeout, **arg)


def browser_asking(scenario: str, answer, timeout: float = 600, **arg) -> dict:
    return run_asking(SCRIPT, scenario, answer, timeout=timeout, **arg)


def put_project(c, project: dict) -> None:
    r = c.request("PUT", "/api/project", json={"version": 1, "savedAt": 1, "project": project})
    assert r.status < 300, r


def recording(start_collector, start_knxd, tmp_path, page_file, mode="busmon", **kw):
    knxd = start_knxd(**kw)
    root = tmp_path / "rec"
    plantdb.store_iface(root / "data" / "collector.db", "127.0.0.1", 3671, mode)
    c = start_collector(root=root, env={"BV_UI": page_file})
    plantdb.wait_event(c.db, "connect")
    return knxd, c


def write_once_free(knxd, ga, value) -> None:
    """knxd hands the one client address back only after the previous knxtool has gone; until
    then a connect is refused before anything reaches the bus, so it is tried again."""
    for _ in range(50):
        try:
            return knxd.group_write(ga, value)
        except RuntimeError as e:
            if "Connect failed" not in str(e):
                raise
            time.sleep(0.2)
    knxd.group_write(ga, value)


def write_all(knxd, c, writes) -> int:
    before = plantdb.count(c.db)
    for ga, value in writes:
        write_once_free(knxd, ga, value)
    plantdb.wait_telegrams(c.db, before + len(writes))
    return before + len(writes)


def test_address_views_and_the_review_of_deviations(start_collector, start_knxd, tmp_path, page_file):
    # two client addresses: the capture tunnel takes one, every knxtool call gets the other, so a
    # repeated telegram comes from the same sender
    knxd, c = recording(start_collector, start_knxd, tmp_path, page_file, client_addrs="0.0.2:2")
    gas = {
        "1/1/1": {"name": XSS + "Temperatur", "path": "Heizung › EG", "dpt": "9.001", "links": []},
        "1/1/2": {"name": "", "path": "Heizung › EG", "dpt": "1.001", "links": []},
        "1/1/3": {"name": "Anzeige", "path": "Heizung › EG", "dpt": "16.000", "links": []},
        "1/1/4": {"name": "zentral", "path": "Heizung › EG", "dpt": "1.001", "links": []},
    }
    gas.update({f"5/{k // 200}/{k % 200}": {"name": f"Reserve {k}", "path": "Reserve › R", "dpt": "1.001", "links": []}
                for k in range(2001)})
    devices = {"1.1.1": {"pa": "1.1.1", "name": "Aktor", "line": "1.1", "links": []}}
    put_project(c, {"name": "Haus", "source": "ets", "gas": gas, "devices": devices, "lines": {}})
    # 1/1/1 gets one byte where its type wants two; 1/1/9 is not in the project
    n0 = write_all(knxd, c, [("1/1/1", b"\x05"), ("1/1/9", 1), ("1/1/2", 1), ("1/1/4", 0)])

    def answer(what, msg):
        if what == "notes":
            return c.get("/api/notes").json()
        assert what == "again"
        return {"n": write_all(knxd, c, [("1/1/1", b"\x06"), ("1/1/9", 0)])}

    r = browser_asking("views", answer, url=c.url, n0=n0)
    assert r["errors"] == []
    assert r["unk"] == [{"ga": "1/1/9", "name": None}] == r["unkTree"]
    assert r["treeNode"] == "Nicht im ETS-Projekt"
    assert r["drawer"] == "Diese Adresse wurde nur auf dem Bus beobachtet."
    assert r["drawerHidden"] is True
    # rows without a name come last in both directions
    assert r["byName"] == ["1/1/1", "1/1/3", "1/1/4", "1/1/2", "1/1/9"]
    assert r["byNameDesc"] == ["1/1/4", "1/1/3", "1/1/1", "1/1/2", "1/1/9"]
    assert r["big"] == {"rows": 2000, "more": "1 weitere — bitte Suche oder Filter verwenden."}
    assert r["drawerName"] == XSS + "Temperatur" and r["tip"] == XSS + "Temperatur"

    keys = r["keys"]
    stored = r["stored"]
    assert (stored[keys["size"]]["st"], stored[keys["unkGa"]]["st"], stored[keys["unkPa"]]["st"]) == ("fixed", "ok", "ign")
    after = r["afterReload"]
    assert all(e["done"] for e in after.values())
    assert any(p.startswith("behoben am ") for p in after["size"]["pills"])
    assert "bestätigt" in after["unkGa"]["pills"] and "ignoriert" in after["unkPa"]["pills"]
    assert set(r["doneList"]) == set(keys.values())
    # one more such telegram reopens the fixed entry; confirmed and ignored ones stay done
    again = r["again"]
    assert not again["size"]["done"] and "wieder aufgetreten" in again["size"]["pills"]
    assert again["unkGa"]["done"] and again["unkPa"]["done"]
    assert set(r["doneAfter"]) == {keys["unkGa"], keys["unkPa"]}
    assert r["note"] == "📝 " + XSS + " Visu"
    assert r["injected"] == 0


def store_rows(db: Path, rows) -> None:
    """(time ms, source, destination, small value or None, payload bytes or None) as group writes."""
    import sqlite3
    from bvtest import frames as F
    con = sqlite3.connect(db, timeout=30)
    with con:
        con.executemany(
            "INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) VALUES(?,2,?,?,1,2,?,?,6,0,NULL)",
            ((int(t * 1000), F.pa(s), F.ga(d), small, data) for t, s, d, small, data in rows))
    con.close()


def test_report_on_the_clipboard_and_through_the_fall_back(start_collector, tmp_path, page_file):
    c = start_collector(root=tmp_path / "rep", env={"BV_UI": page_file})
    assert c.get("/api/status").status == 200  # the plant and its tables are there
    # Tuesday 3 March 2026, 09:00 in Vienna: a size mismatch, an unknown address, an unknown sender
    t0 = 1772524800_000
    store_rows(c.db, [(t0 + k * 60_000, "1.1.7" if k % 3 else "1.1.1", "1/1/9" if k % 2 else "1/1/1", None, b"\x05")
                      for k in range(12)])
    put_project(c, {"name": "Haus", "source": "ets", "file": "Haus.knxproj", "etsVer": "ETS6",
                    "gas": {"1/1/1": {"name": XSS + "Temperatur", "path": "Heizung › EG", "dpt": "9.001", "links": ["1.1.1"]}},
                    "devices": {"1.1.1": {"pa": "1.1.1", "name": "Raumregler", "line": "1.1",
                                          "links": [{"ga": "1/1/1", "text": "Ist", "send": True}]}},
                    "lines": {"1.1": {"key": "1.1", "name": "EG", "medium": "TP"}}})
    r = c.request("PATCH", "/api/notes", json={"ga-unknown:1/1/9": {"st": "ok", "note": "Visu " + XSS, "at": t0}})
    assert r.status < 300, r
    r = browser("report", url=c.url, now=t0 + 86_400_000, host="bvhost")
    assert r["errors"] == []
    golden = (E2E / "golden" / "abw_report.txt").read_text()
    local, remote = r["local"], r["remote"]
    assert (local["toast"], local["api"], local["clip"]) == ("Bericht in die Zwischenablage kopiert", True, golden)
    assert remote["api"] is False
    # without the Clipboard API the text goes through a hidden text field, else into the sheet
    assert remote["copied"] == golden or r["remoteSheet"] == golden


def test_sending_from_drawer_and_send_bar(start_collector, start_knxd, tmp_path, page_file):
    knxd, c = recording(start_collector, start_knxd, tmp_path, page_file, mode="tunnel", client_addrs="0.0.2:100")
    put_project(c, {"name": "Haus", "source": "ets", "devices": {}, "lines": {}, "gas": {
        "1/0/1": {"name": XSS + "Licht", "path": "Licht › EG", "dpt": "1.001", "links": []},
        "1/0/2": {"name": "Anzeige", "path": "Licht › EG", "dpt": "16.000", "links": []},
        "1/0/3": {"name": "Fenster", "path": "Heizung › EG", "dpt": "1.019", "links": []},
    }})
    n0 = write_all(knxd, c, [("1/0/3", 1)])
    mon = {}

    def answer(what, msg):
        if what == "monitor":
            mon["m"] = knxd.monitor()
            return {}
        if what == "seen":
            line = mon["m"].wait(rf"to {msg['ga']} ").group(0)
            mon.pop("m").close()
            return {"line": line}
        if what == "respond":
            # two devices answer (knxd's groupresponse cannot open; the short form can)
            knxd.group_response(msg["ga"], 1)
            knxd.group_response(msg["ga"], 0)
            return {}
        if what == "sent":
            return {"n": len(c.get("/api/sent").json()["sent"])}
        assert what == "lock"
        assert c.post("/api/send-config", {"enabled": False}).status == 200
        return {}

    try:
        r = browser_asking("send", answer, url=c.url, n0=n0, host="bvhost")
    finally:
        if "m" in mon:
            mon["m"].close()
    # the browser reports the refused send of the locked plant; nothing else may fail
    assert [e for e in r["errors"] if "status of 403" not in e] == []
    assert r["dialog"] == {"label": "Senden freischalten", "head": "Senden freischalten?",
                           "buttons": ["Abbrechen", "Senden freischalten"]}
    assert r["unlockToast"] == "Senden freigeschaltet"
    assert r["confirm"] == "Ein an 1/0/1 " + XSS + "Licht senden?"
    assert r["result"].startswith("✓ Gesendet und vom Bus bestätigt · ")
    assert r["bus1"]["line"]
    assert r["answers"][0] == "2 Antworten auf die Leseanfrage an 1/0/3"
    assert r["answers"][-1] == "Mehrere Geräte antworten – üblich ist ein einziger Antwortgeber pro Gruppenadresse."
    assert r["answersAfter"] == "2 Antworten auf die Leseanfrage an 1/0/3"
    assert "&lt;b&gt;x&lt;/b&gt;" in r["confirm16"] and "<b>x</b>" not in r["confirm16"].replace("<b>„", "")
    assert r["dbl"] == 1 and r["log16"] == "„<b>x</b>“"
    assert r["bar"].startswith("✓ Geschrieben und vom Bus bestätigt") and r["barSent"] == 1
    assert r["locked"] == "✗ Sending is locked for this plant" and r["lockedSent"] == 0
    assert r["injected"] == 0
    assert r["remote"] == "Senden ist für diese Anlage gesperrt. Freischalten ist nur am Rechner des Collectors möglich."
