"""The overview, its replay and the telegram view in headless Chromium: a collector recording from
knxd, CSV recordings replayed under a paused clock, a million telegrams in the virtual list, the
header search, and outside text that must stay text."""

from __future__ import annotations

import sqlite3
import time
from datetime import datetime, timedelta
from pathlib import Path

import pytest

from bvtest import plantdb
from bvtest.browser import run as run_browser, run_asking

E2E = Path(__file__).resolve().parent
SCRIPT = "live_browser.mjs"
XSS = '<img src=x onerror="window.__xss=1">'


def browser(scenario: str, timeout: float = 600, **arg) -> dict:
    return run_browser(SCRIPT, scenario, timeout=timeout, **arg)


def browser_asking(scenario: str, answer, timeout: float = 600, **arg) -> dict:
    return run_asking(SCRIPT, scenario, answer, timeout=timeout, **arg)


def store_rows(db: Path, times_ms: list[float]) -> None:
    """Group writes 1.1.9 → 1/2/3 (value 1) at the given times."""
    con = sqlite3.connect(db, timeout=30)
    with con:
        con.executemany(
            "INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
            "VALUES(?,2,4361,2563,1,2,1,NULL,6,0,NULL)", ((int(t * 1000),) for t in times_ms))
    con.close()


def test_overview_of_a_collector_recording_from_knxd(start_collector, start_knxd, tmp_path, page_file):
    knxd = start_knxd()
    root = tmp_path / "rec"
    plantdb.store_iface(root / "data" / "collector.db", "127.0.0.1", 3671, "busmon")
    c = start_collector(root=root, env={"BV_UI": page_file})
    plantdb.wait_event(c.db, "connect")
    now = time.time() * 1000
    # five telegrams two hours ago, two half an hour ago
    store_rows(c.db, [now - 7_200_000 + k * 60_000 for k in range(5)] + [now - 1_800_000, now - 1_799_000])
    project = {"name": "Haus", "gas": {"1/2/3": {"name": XSS + "Licht", "dpt": "1.001"}}}
    r = c.request("PUT", "/api/project", json={"version": 1, "savedAt": 1, "project": project})
    assert r.status < 300, r

    def answer(what, msg):
        assert what == "write"
        before = plantdb.count(c.db)
        for ga in msg["gas"]:
            knxd.group_write(ga, 1)
        plantdb.wait_telegrams(c.db, before + len(msg["gas"]))
        return {}

    r = browser_asking("knxd", answer, url=c.url)
    assert r["errors"] == []
    before, after, idle, later = r["before"], r["after"], r["idle"], r["later"]
    assert before["tile"] == {"value": "7", "sub": "2 in der letzten Stunde"}
    assert before["head"] == "Live verbunden"
    assert (before["label"], before["tag"], before["rows"]) == ("Live-Telegramme", "direkt vom Bus", 7)
    assert before["chart"] is not None and before["chart"]["svg"] >= 180
    assert abs(before["chart"]["w"] - before["chart"]["boxW"]) <= 4  # drawn at its real width
    # the written rows came on top at once (flashing); the figures follow the throttled analysis
    assert r["flashed"] == [True, True, True, False]
    assert after["tile"] == {"value": "10", "sub": "5 in der letzten Stunde"}
    # the chart fills its box (the status card beside it sets the height) and settles; idle, nothing grows
    assert before["settled"] and idle["settled"] and later["settled"]
    for chart in (before["chart"], idle["chart"], later["chart"]):
        assert abs(chart["svg"] - max(180, chart["box"])) <= 4
    if later["card"] == idle["card"]:
        assert later["chart"] == idle["chart"]
    assert r["xss"] is None


def csv_file(path: Path, start: datetime, step: timedelta, n: int) -> Path:
    lines = ["timestamp,src,dst,apci,raw_hex"]
    for k in range(n):
        t = start + k * step
        lines.append(f"{t:%Y-%m-%d %H:%M:%S}.{t.microsecond // 1000:03d},1.1.{1 + k % 9},1/1/{k % 50},GroupValueWrite,0x01")
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.fixture(scope="module")
def replayed(page_file, tmp_path_factory):
    d = tmp_path_factory.mktemp("csv")
    # two hours, one telegram every 100 ms; five minutes, one every 10 s
    long = csv_file(d / "long.csv", datetime(2026, 1, 5, 8, 0, 0, 50_000), timedelta(milliseconds=100), 72_000)
    short = csv_file(d / "short.csv", datetime(2026, 1, 5, 8, 0, 0), timedelta(seconds=10), 30)
    return browser("replay", page=page_file, long=str(long), short=str(short))


def test_replay_starts_15_minutes_before_the_end_and_loops(replayed):
    r = replayed
    assert r["errors"] == []
    # the last telegram is at 09:59:59.950; 40 rows before 09:44:59.950 fill the stream
    assert r["start"] == {"rows": 40, "top": "09:44:59", "clock": "Wiedergabe 05.01. 09:44:59", "pressed": "10×"}
    assert r["perTick"] == {"x1": 3, "x10": 25, "x60": 60}  # 250 ms × speed, at most 60 a tick
    assert r["maxRows"] == 150
    assert (r["pauseLabel"], r["paused"], r["resumeLabel"]) == ("Weiter", True, "Pause")
    assert r["resumed"] == r["beforeSwitch"]
    last, again = r["wrapLong"]
    assert last == "09:59:59" and "09:44:59" <= again < "09:46:00"


def test_replay_of_a_short_recording_starts_at_its_first_telegram(replayed):
    r = replayed
    assert r["shortStart"] == {"rows": 0, "clock": "Wiedergabe 05.01. 08:00:00"}
    times = r["shortTimes"]
    assert times.count("08:00:00") == 2 and times.count("08:04:50") >= 1
    assert times == sorted(times[: times.index("08:00:00") + 1], reverse=True) + times[times.index("08:00:00") + 1:]


@pytest.fixture(scope="module")
def big(page_file):
    return browser("big", page=page_file, n=1_000_000, timeout=900)


def test_a_million_telegrams_in_the_virtual_list(big):
    r = big
    assert r["errors"] == []
    top, end = r["top"], r["end"]
    assert top["inDoc"] <= 61 and end["inDoc"] <= 61  # header row included
    assert top["rowH"] == 34 and top["spacer"] == 8_000_000
    assert top["count"] == "1\u00a0000\u00a0000 Telegramme · 1 Lücken"
    assert top["firstVisible"] == "999999" and end["lastVisible"] == "0"


def test_excluding_a_middle_group_by_typing(big):
    x = big["excl"]
    assert big["sugg"][-1] == "ohne ganze Mittelgruppe 1/2"
    assert x["chip"].startswith("ohne 1/2") and x["focused"] == "fq"
    n = int(x["count"].split(" Telegramme")[0].replace("\u00a0", ""))
    assert n == x["want"] == 500_000  # 1/2/3, 1/2/7 and 1/2/200 gone; 1/20/1 stays
    assert x["shown"] == ["1/20/1", "1/3/1", "2/2/1"]


def test_context_centres_its_row_and_a_later_filter_spans_everything(big):
    c, s = big["ctx"], big["show"]
    assert c["hl"] is not None and abs(c["offset"]) <= c["rowH"]
    assert c["tokens"] == 0 and c["count"] == f"{c['want']} Telegramme"
    assert s["around"] is None and s["chip"].startswith("1/2/3")
    assert s["count"] == f"{s['want']:,} Telegramme · 1 Lücken".replace(",", "\u00a0")


def test_touch_rows_are_44_px(page_file):
    r = browser("big", page=page_file, n=1_000, touch=True)
    assert r["errors"] == []
    assert r["top"]["rowH"] == 44 and r["top"]["spacer"] == 44 * (1_000 + 1)  # one gap row


def dpt16(text: str) -> str:
    return (text.encode("latin-1") + b"\0" * 14)[:14].hex()


def test_header_search_and_outside_text_stays_text(page_file):
    project = {"name": "Haus", "gas": {
        "1/2/3": {"name": XSS + "Licht Küche", "dpt": "1.001"},
        "1/2/30": {"name": "Licht Flur", "dpt": "1.001"},
        "1/2/4": {"name": "Text", "dpt": "16.000"},
    }, "devices": {"1.1.9": {"name": '<b class="x">Taster</b>', "room": "EG › Küche", "product": "Taster"}}}
    rows = ["timestamp,src,dst,apci,raw_hex"]
    t0 = datetime(2026, 1, 5, 8, 0, 0)
    for k, (ga, raw) in enumerate([("1/2/30", "0x01"), ("1/2/30", "0x00"), ("1/2/3", "0x01"), ("1/2/30", "0x01"),
                                   ("1/2/4", dpt16('<b class="x">'))]):
        rows.append(f"{t0 + timedelta(seconds=k):%Y-%m-%d %H:%M:%S},1.1.9,{ga},GroupValueWrite,{raw}")
    r = browser("search", page=page_file, project=project, csv="\n".join(rows) + "\n")
    assert r["errors"] == []
    assert r["focused"] == "q"  # the "/" key
    assert r["addr"] == {"shown": True, "heads": ["Gruppenadressen", "Telegramme"], "items": [
        "1/2/30|Licht Flur", f"1/2/3|{XSS}Licht Küche", "|Telegramme filtern: 1/2/3"]}
    picked = r["picked"]
    assert picked["hidden"] is True
    assert (picked["drawer"] or {}).get("key") == "1/2/3" or picked["tokens"] == [{"k": "ga", "v": "1/2/3", "neg": False}]
    assert r["text"]["heads"] == ["Gruppenadressen", "Telegramme"]
    assert r["text"]["items"][-1] == "|Alle Telegramme mit „licht“ in Name, Pfad, Gerät oder Raum"
    assert r["escape"] == {"hidden": True, "focused": None}
    assert (r["reopened"], r["outside"]) == (True, False)
    # outside text as text: stream, table, tooltips, suggestions
    assert f"{XSS}Licht Küche|Ein" in r["stream"]
    assert 'Text|„<b class="x">“' in r["stream"]
    assert f'{XSS}Licht Küche|<b class="x">Taster</b>|Ein' in r["table"]
    assert any(row.startswith('Text|<b class="x">Taster</b>|„<b class="x">“') for row in r["table"]), r["table"]
    assert f"{XSS}Licht Küche" in r["tips"] and '<b class="x">Taster</b>' in r["tips"]
    assert '<b class="x">Taster</b>' in r["fsugg"] and f"{XSS}Licht Küche" in r["fsugg"]
    assert r["injected"] == {"xss": None, "img": 0, "b": 0}


def test_live_rows_keep_the_readers_place(page_file):
    r = browser("keep_place", page=page_file)
    assert r["errors"] == []
    scrolled, kept, top = r["scrolled"], r["kept"], r["top"]
    assert scrolled["count"] == "300 Telegramme" and scrolled["id"] < 250
    assert kept["id"] == scrolled["id"] and kept["count"] == "305 Telegramme"  # same row still on top
    assert top["id"] == 308  # at the top of the list the newest row comes in on top


@pytest.mark.parametrize("confirm", [True, False])
def test_background_recording_is_announced_only_when_the_status_shows_it(page_file, confirm):
    r = browser("service", page=page_file, confirm=confirm)
    assert r["errors"] == []
    assert r["before"] == "nur bei offener AppDauerhaft aufzeichnen"
    assert (r["disabled"], r["asked"]) == (True, {"action": "install"})
    done = "Dieser Rechner zeichnet jetzt dauerhaft auf"
    unconfirmed = "Die Hintergrund-Aufzeichnung wurde nicht bestätigt – bitte den Status prüfen."
    assert r["toasts"] == ["Hintergrund-Aufzeichnung wird eingerichtet …", done if confirm else unconfirmed]
    assert r["after"] == ("dauerhaftAusschalten" if confirm else "nur bei offener AppDauerhaft aufzeichnen")
