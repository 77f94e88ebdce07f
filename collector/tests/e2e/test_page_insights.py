"""Recommendations, bus quality and ETS reconciliation in headless Chromium, against the real
collector holding a week of telegrams: a status sent every 10 s, an address whose traffic drops
for good after four days, an address missing from the project, and a pause of six hours. Every
name in the project carries markup, which must show as text."""

from __future__ import annotations

import sqlite3
import time

import pytest

from bvtest import collector as bvc
from bvtest.browser import run as run_browser

DAY = 86_400_000
HOUR = 3_600_000
MARKUP = '<img src=x onerror="window.__hit=1">'


def ga(a: str) -> int:
    main, middle, sub = map(int, a.split("/"))
    return main << 11 | middle << 8 | sub


def pa(a: str) -> int:
    area, line, dev = map(int, a.split("."))
    return area << 12 | line << 8 | dev


def write(t_ms: float, src: str, dst: str, value: int | bytes, hop: int = 6):
    small, data = (value, None) if isinstance(value, int) else (None, value)
    return (int(t_ms * 1000), pa(src), ga(dst), small, data, hop)


def week(end_ms: float) -> list[tuple]:
    t0 = end_ms - 7 * DAY
    rows = [write(t, "1.1.20", "1/1/1", k & 1) for k, t in enumerate(range(int(t0), int(end_ms), 10_000))]
    for d in range(7):  # 1,000 a day for four days, then 100 a day
        n = 1000 if d < 4 else 100
        rows += [write(t0 + d * DAY + j * DAY // n + 3, "1.1.5", "1/1/2", bytes.fromhex("0c4c"), 5) for j in range(n)]
    rows += [write(t0 + j * 3 * HOUR + 5, "1.1.20", "2/1/1", j & 1) for j in range(40)]
    pause = (t0 + 2 * DAY) * 1000, (t0 + 2 * DAY + 6 * HOUR) * 1000
    return sorted(r for r in rows if not pause[0] < r[0] < pause[1])


def seed(db, rows) -> None:
    con = sqlite3.connect(db, timeout=30)
    with con:
        con.executemany("INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
                        "VALUES(?,2,?,?,1,2,?,?,?,0,NULL)", rows)
    con.close()


def project() -> dict:
    def g(a, name, dpt):
        return {"a": a, "name": f"{name} {MARKUP}", "dpt": dpt, "dptRaw": dpt or "", "ranges": ["Licht", "EG"],
                "links": [], "senders": []}
    return {
        "name": f"Haus {MARKUP}", "source": "ets", "file": "haus.knxproj",
        "gas": {"1/1/1": g("1/1/1", "Status Lüftung", "1.001"), "1/1/2": g("1/1/2", "Helligkeit", "9.004")},
        "devices": {
            "1.1.20": {"pa": "1.1.20", "line": "1.1", "name": f"Taster Wohnen {MARKUP}", "product": "", "links": []},
            "1.1.5": {"pa": "1.1.5", "line": "1.1", "name": f"Wetterstation {MARKUP}", "product": "", "links": []},
        },
        "lines": {
            "1.0": {"key": "1.0", "area": 1, "line": 0, "name": "Hauptlinie", "medium": "TP", "devices": 0},
            "1.1": {"key": "1.1", "area": 1, "line": 1, "name": f"Linie {MARKUP}", "medium": "TP", "devices": 2},
        },
    }


@pytest.fixture(scope="module")
def shown(tmp_path_factory, page_file):
    root = tmp_path_factory.mktemp("collector")
    c = bvc.start(root, {"BV_UI": page_file})
    try:
        seed(c.db, week(time.time() * 1000 - 60_000))
        r = c.request("PUT", "/api/project", json={"version": 1, "savedAt": 1, "project": project()})
        assert r.status < 300, r
        found = run_browser("insights_browser.mjs", "views", url=c.url)
        found["notes"] = c.get("/api/notes").json()
        found["saved"] = {p.name: p.read_bytes().decode("utf-8") for p in (root / "home").rglob("*.csv")}
        return found
    finally:
        c.stop()


def test_recommendations_list_the_short_cycle_and_done_lowers_the_badge(shown):
    rec = shown["rec"]
    assert ["rec:short:1/1/1", "Zykluszeit zu kurz"] in rec["entries"]
    assert int(rec["badgeAfter"]) == int(rec["badge"]) - 1
    note = shown["notes"]["rec:short:1/1/1"]
    assert note["st"] == "ok" and note["note"] == "Gewollt <b>so</b>"
    assert note["stAt"] <= note["at"]  # the later note edit keeps the time the status was set
    assert rec["note"] == "📝 Gewollt <b>so</b>"


def test_bus_quality_shows_the_permanent_change_and_the_pause(shown):
    bus = shown["bus"]
    assert bus["changes"][0] == ["1/1/2", "vergleichen"]
    assert bus["gaps"] == ["keine Telegramme empfangen"]
    assert bus["cmpAt"] is not None


def test_coupler_setting_changes_the_expectation_and_is_kept_on_the_collector(shown):
    assert shown["bus"]["topo"] == {"before": "5", "after": "6", "closed": True}
    note = shown["notes"]["topo:1.1"]
    assert (note["parent"], note["dec"]) == (None, False)


def test_ets_proposes_the_missing_address_and_exports_it(shown):
    ets = shown["ets"]
    assert (ets["name"], ets["dpt"]) == (f"Schalten – Taster Wohnen {MARKUP}", "1.001")
    assert ets["exportButton"] == "Für die ETS exportieren (1)"
    # the page on the collector's own screen asks the collector to save first
    assert "POST /api/save-csv" in shown["posts"]
    files = list(shown["saved"].values())
    if "downloaded" in ets:  # the collector could not save it: the browser downloaded it
        assert ets["downloaded"]["name"].startswith("ETS-Abgleich Haus") and ets["downloaded"]["name"].endswith(".csv")
        files.append(ets["downloaded"]["text"])
    assert len(files) == 1
    quoted = MARKUP.replace('"', '""')
    assert f'"Schalten – Taster Wohnen {quoted}","2/1/1","","","","DPST-1-1","Auto"\r\n' in files[0]


@pytest.mark.parametrize("view", ["rec", "bus", "ets"])
def test_markup_in_names_is_text(shown, view):
    assert shown[view]["markup"] == {"elements": 0, "ran": 0, "asText": True}


def test_no_page_errors(shown):
    assert shown["errors"] == []
