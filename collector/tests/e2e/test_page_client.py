"""The page's collector client in headless Chromium: history and live feed against the real
collector recording from knxd, browser storage, and a stand-in collector (fake_collector.mjs) for
what the real one never does on cue (lag notices, held answers, a status without `collector`)."""

from __future__ import annotations

import sqlite3
import time
from pathlib import Path

import pytest

from bvtest import netns
from bvtest import plantdb
from bvtest.browser import run as run_browser, run_asking

E2E = Path(__file__).resolve().parent
SERVING = r"Oberfläche: http://"
WEB = E2E.parent.parent / "web"


def browser(scenario: str, **arg) -> dict:
    return run_browser("client_browser.mjs", scenario, **arg)


def browser_asking(scenario: str, answer, timeout: float = 600, **arg) -> dict:
    return run_asking("client_browser.mjs", scenario, answer, timeout=timeout, **arg)


# Telegram rows written into a plant database: (grp, apci) per kind of row.
KINDS = {"W": (1, 2), "R": (1, 0), "A": (1, 1), "X": (1, 5), "pa": (0, 2)}


def seed(db: Path, kinds: list[str], start_ms: float, step_ms: float = 1000) -> None:
    """Appends one telegram per entry of `kinds`, `step_ms` apart from `start_ms`."""
    con = sqlite3.connect(db, timeout=30)
    with con:
        con.executemany(
            "INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) VALUES(?,2,4353,?,?,?,1,NULL,6,0,NULL)",
            ((int((start_ms + k * step_ms) * 1000), 0x0A03 if KINDS[x][0] else 0x1109, *KINDS[x])
             for k, x in enumerate(kinds)))
    con.close()


def put_project(c, name="Haus", base=""):
    r = c.request("PUT", f"{base}/api/project", json={"version": 1, "savedAt": 1, "project": {"name": name}})
    assert r.status < 300, r



# ---------------------------------------------------------------- stand-in collector

def test_lag_notice_with_held_batches_and_slow_catch_up(page_file):
    r = browser("lag", page=page_file)
    assert r["errors"] == []
    # Rows of other services (31-35) and individually addressed rows (36-40) never appear.
    assert r["history"] == list(range(1, 31)) + list(range(41, 51))
    assert r["ids"] == list(range(1, 31)) + list(range(41, 61))


def test_status_without_collector_leaves_the_page_on_its_own(page_file):
    r = browser("not_a_collector", page=page_file)
    assert r["errors"] == []
    assert r["project"] is None
    api = [q for q in r["requests"] if q.startswith(("/api", "WS", "PUT", "PATCH"))]
    assert api == ["/api/status"]  # detection only: no poll, no socket, no notes


def test_browser_plant_taken_over_once_and_never_brought_back(page_file):
    r = browser("take_over", page=page_file)
    assert r["errors"] == []
    assert r["empty"] == {"project": None, "puts": 0}
    taken = r["taken"]
    assert (taken["project"], taken["onCollector"], taken["puts"]) == ("Meine", "Meine", 1)
    assert taken["slot"]["col"] is True and taken["slot"]["project"]["name"] == "Meine"
    # The collector lost the plant (reset): the marked copy is forgotten, not stored again.
    assert r["gone"] == {"project": None, "onCollector": None, "puts": 1, "slot": None}


def test_timers_under_a_paused_clock(page_file):
    r = browser("timers", page=page_file)
    assert r["errors"] == []
    assert (r["poll_before"], r["poll_at"]) == (0, 1)
    assert r["logs_before_tenth"] == [0, 0, 0]  # events, sent log, notes
    assert r["logs_at_tenth"] == [1, 1, 1]
    assert r["analyse_50"] == [0, 1]  # not before 4 s
    assert r["analyse_10000"] == [0, 1]  # 20 × 10 s capped at 120 s
    assert r["reconnect"] == [0, 1]


@pytest.mark.parametrize("host,fetched", [("127.0.0.1", True), ("10.78.0.1", False)])
def test_handed_over_file_only_on_the_collectors_own_screen(page_file, host, fetched):
    if host != "127.0.0.1":
        netns.add_lo_addr(host)
    r = browser("pending_file", page=page_file, host=host)
    assert r["errors"] == []
    assert r["polls"] >= 4
    # The endpoint answers 501 here: asked once per poll at most, nothing breaks.
    assert (r["fetched"] > 0) == fetched
    assert r["fetched"] <= r["polls"]


def test_review_state_notes_with_and_without_collector(page_file):
    r = browser("notes", page=page_file)
    col, own = r["collector"], r["browser"]
    assert col["errors"] == [] and own["errors"] == []
    for stored in (col["stored"], own["stored"]):
        note = stored["sizes:1/2/3"]
        assert note["st"] == "fixed" and note["at"] > 0 and note["stAt"] >= note["at"]
    assert col["toast"] == "Notiz konnte nicht gespeichert werden"
    assert own["patches"] == 0


def test_older_notes_taken_over_once(page_file):
    r = browser("old_notes", page=page_file)
    assert r["empty"] == {"errors": [], "patches": 1, "notes": {"sizes:1/2/3": {"st": "ok", "at": 1}}}
    assert r["has_notes"] == {"errors": [], "patches": 0, "notes": {"rec:cycle:1/1/1": {"st": "ign", "at": 5}}}


def test_interface_description_looked_up_once_per_host_in_300_s(page_file):
    r = browser("dev_lookup", page=page_file, timeout=600)
    assert r["errors"] == []
    assert r["query"] == "/api/search?host=10.1.2.3"
    # start-up, first poll; nothing until 300 s later (poll 101); once found, no more lookups
    assert r["seen"] == [2, 2, 2, 2, 3, 3]
    assert (r["found"], r["after"]) == (4, 4)


# ---------------------------------------------------------------- real collector

@pytest.fixture
def recording(start_collector, start_knxd, tmp_path, page_file):
    """A collector recording from knxd (busmonitor) that serves the page under test, with a
    stored recording holding rows of other services and individually addressed rows."""
    knxd = start_knxd()
    root = tmp_path / "rec"
    plantdb.store_iface(root / "data" / "collector.db", "127.0.0.1", 3671, "busmon")
    c = start_collector(root=root, env={"BV_UI": page_file})
    plantdb.wait_event(c.db, "connect")
    seed(c.db, ["W", "R", "X", "A", "pa", "W", "X", "W"], time.time() * 1000 - 3_600_000)
    put_project(c)
    return c, knxd


def test_history_and_live_rows_across_a_closed_socket_and_a_restart(recording, start_collector):
    c, knxd = recording
    state = {"c": c, "n": 0}

    def answer(what, msg):
        db = state["c"].db
        if what == "write":
            before = plantdb.count(db)
            for _ in range(msg["n"]):
                state["n"] += 1
                knxd.group_write(f"1/1/{state['n'] % 200}", state["n"] % 2)
            plantdb.wait_telegrams(db, before + msg["n"])
        elif what == "restart":
            old = state["c"]
            old.stop()
            state["c"] = start_collector(root=old.root, port=old.port, env={"BV_UI": old.env["BV_UI"]})
            plantdb.wait_event(state["c"].db, "connect", nth=2)
        return {}

    r = browser_asking("live", answer, url=c.url)
    assert r["errors"] == []
    for step in ("history", "live", "reconnect", "restart", "after"):
        got, want = r[step]["got"], r[step]["want"]
        assert got == want, step  # every stored row of W/R/A to a group, once, in id order
    assert len(r["history"]["want"]) == 5  # the X rows and the individually addressed row stay out
    assert len(r["after"]["want"]) == 5 + 3 + 2 + 2 + 1


@pytest.fixture
def stored(start_collector, page_file):
    """A collector without an interface that serves the page under test, with one plant holding
    a small recording."""
    c = start_collector(env={"BV_UI": page_file})
    c.wait_log(SERVING)
    seed(c.db, ["W", "R", "X", "A", "pa", "W", "W", "A"], time.time() * 1000 - 600_000)
    put_project(c)
    return c


def test_reset_plant_seen_from_an_open_page(stored):
    c = stored

    def answer(what, msg):
        assert what == "reset"
        assert c.post("/api/reset-plant", json={}).json() == {"ok": True}
        if msg["project"]:
            put_project(c, "Neu")
        seed(c.db, ["W"] * msg["rows"], time.time() * 1000 - 1000)
        return {}

    r = browser_asking("reset", answer, url=c.url)
    assert r["errors"] == []
    assert r["other_before"] is True
    assert r["before"] == [1, 2, 4, 6, 7, 8]
    assert r["anew"] == [1, 2]  # the ids start again after the reset
    assert r["anew_project"] == "Neu"
    assert r["after"] == {"project": None, "slot": None}
    assert r["other_after"] == {"project": None, "slot": None}
    assert r["project_status"] == 204


def test_two_plants_keep_their_own_slots(start_collector, page_file):
    c = start_collector(env={"BV_UI": page_file})
    c.wait_log(SERVING)
    base = c.post("/api/plants", json={}).json()["base"]
    r = browser("two_plants", url=c.url, base=base)
    assert r["errors"] == []
    assert r["current"] == {"name": "Haus", "col": True}
    assert r[f"current:{base}"] == {"name": "Zweite", "col": True}
    assert (r["collector"], r[f"collector{base}"]) == ("Haus", "Zweite")


def test_page_without_browser_storage(stored):
    r = browser("no_storage", url=stored.url)
    assert r["errors"] == []
    assert (r["project"], r["tel"]) == ("Haus", 6)
    assert r["note"]["st"] == "ok"


def test_history_beyond_the_limit_keeps_the_newest_rows(start_collector, page_file):
    c = start_collector(env={"BV_UI": page_file})
    c.wait_log(SERVING)
    n = 1_200_000
    start = time.time() * 1000 - 29 * 86_400_000
    con = sqlite3.connect(c.db, timeout=30)
    with con:
        con.executemany(
            "INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) VALUES(?,2,4353,2563,1,2,1,NULL,6,0,NULL)",
            ((int((start + k * 2000) * 1000),) for k in range(n)))
    con.close()
    put_project(c)
    r = browser("big", url=c.url, timeout=900)
    assert r["errors"] == []
    assert (r["n"], r["first"], r["last"], r["steps"]) == (1_000_000, 200_001, 1_200_000, 0)
    assert r["maxGap"] == 2000  # no hole at the cut or between pages
    assert r["gaps"] == 0
