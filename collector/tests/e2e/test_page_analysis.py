"""The analysis in headless Chromium: a small plant opened through window.__bv.openPlant (its
project and recording in collector/web/test/analysis_plant.mjs) gives the planted deviations in
category order with their grades, the pause as a gap, the coverage and the fixed cycle."""

from __future__ import annotations

import pytest

from bvtest import collector as bvc
from bvtest.browser import run as run_browser

MIN = 60_000
WEEK = 7 * 24 * 3600_000

# One planted case per category, in list order.
DEVIATIONS = [
    ("ga-unknown:9/9/9", "sicher"),
    ("pa-unknown:1.1.188", "sicher"),
    ("pa-swap:1.1.188", "wahrscheinlich"),
    ("unlinked:1/1/6|1.1.2", "sicher"),
    ("size:1/1/5|1.1.1", "sicher"),
    ("multi-resp:1/1/2", "sicher"),
    ("silent:1/1/1", "wahrscheinlich"),
    ("range:1/1/4", "wahrscheinlich"),
    ("multi-writer:1/1/7", "hinweis"),
    ("no-dpt:1/1/3", "hinweis"),
    ("never:all", "hinweis"),
]


@pytest.fixture(scope="module")
def found(tmp_path_factory, page_file):
    c = bvc.start(tmp_path_factory.mktemp("collector"), {"BV_UI": page_file})
    try:
        return run_browser("page_browser.mjs", "analysis", url=c.url)
    finally:
        c.stop()


@pytest.mark.parametrize("part, want", [
    ("devs", [list(d) for d in DEVIATIONS]),
    # the telegrams of the first seven minutes, then a week without any
    ("gaps", [[7 * MIN, WEEK, "keine Telegramme empfangen", False]]),
    ("recMs", 7 * MIN),
    ("coverage", pytest.approx(7 * MIN / WEEK)),
    ("fixed", [["1/1/1", MIN]]),
    ("swapped", True),  # "bv:analysed" fired and the result is in S
    ("errors", []),
])
def test_opened_plant_is_analysed(found, part, want):
    assert found[part] == want
