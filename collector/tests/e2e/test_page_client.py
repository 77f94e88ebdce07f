"""The page's collector client in headless Chromium: history and live feed against the real
collector recording from knxd, browser storage, and a stand-in collector (fake_collector.mjs) for
what the real one never does on cue (lag notices, held answers, a status without `collector`)."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import pytest

from bvtest import netns
from bvtest.browser import run as run_browser

E2E = Path(__file__).resolve().parent
WEB = E2E.parent.parent / "web"


@pytest.fixture(scope="module")
def page_file(tmp_path_factory) -> str:
    """The German page, built from the sources."""
    out = tmp_path_factory.mktemp("page")
    cp = subprocess.run(["node", "build.mjs", "--out", str(out)], cwd=WEB, capture_output=True, text=True,
                        timeout=300)
    assert cp.returncode == 0, cp.stdout + cp.stderr
    return str(out / "index.html")


def browser(scenario: str, **arg) -> dict:
    return run_browser("client_browser.mjs", scenario, **arg)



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
