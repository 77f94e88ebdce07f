"""GET /api/sync, the endpoint another collector pulls a plant's recording from: paging limits,
cursors, the interface view, the recording epoch and the answer's exact form."""

import re
import sqlite3

import pytest

from bvtest import collector as bvc

SERVING = r"Oberfläche: http://"
T0 = 1_700_000_000_000_000  # µs
N = 20_010
EVENTS = 2_005


def put_rows(db):
    con = sqlite3.connect(db)
    with con:
        rows = [(T0 + i, 1, 0x1101, 0x0A03, 1, 2, None, bytes([i % 256]), 6, 0, b"\x29\x00")
                for i in range(N - 1)]
        # The last one: short form without payload and hop count, a repeat.
        rows.append((T0 + N, 2, 0x1203, 0x1105, 0, 1, 5, None, None, 1, None))
        con.executemany("INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
                        "VALUES(?,?,?,?,?,?,?,?,?,?,?)", rows)
        con.executemany("INSERT INTO events(ts,kind,text) VALUES(?,?,?)",
                        [(i, "connect" if i % 2 else "gap", f"E{i}") for i in range(EVENTS)])
    con.close()


@pytest.fixture(scope="module")
def filled(tmp_path_factory):
    root = tmp_path_factory.mktemp("sync")
    first = bvc.start(root)
    first.wait_log(SERVING)
    first.stop()
    put_rows(first.db)
    c = bvc.start(root)
    yield c
    c.stop()


def epoch_of(c):
    con = sqlite3.connect(f"file:{c.db}?mode=ro", uri=True)
    try:
        return con.execute("SELECT value FROM meta WHERE key='sync_epoch'").fetchone()[0]
    finally:
        con.close()


@pytest.mark.parametrize("query, first_id, count, events", [
    ("", 1, 5000, 2000),
    ("?limit=0", 1, 1, 2000),
    ("?limit=-5", 1, 1, 2000),
    ("?limit=50000", 1, 20000, 2000),
    ("?limit=20000&since=10", 11, 20000, 2000),
    (f"?since={N}&ev={EVENTS}", None, 0, 0),
    (f"?since={N - 1}&ev=2000&other=x", N, 1, 5),
    ("?since=-3&ev=-1&limit=2", 1, 2, 2000),
])
def test_pages(filled, query, first_id, count, events):
    res = filled.get("/api/sync" + query)
    assert res.status == 200, res
    assert res.header("Content-Type") == "application/json"
    j = res.json()
    assert [r[0] for r in j["tel"]] == list(range(first_id, first_id + count)) if count else j["tel"] == []
    assert len(j["ev"]) == events
    if events:
        assert j["ev"][-1][0] == (EVENTS if events < 2000 else 2000)
    assert j["version"] == bvc.version()
    assert j["iface"] == {"host": "", "state": "idle"}


def test_answer_form(filled):
    body = filled.get(f"/api/sync?since={N - 2}&ev={EVENTS - 1}").text
    epoch = epoch_of(filled)
    assert re.fullmatch(r"[0-9a-f]{32}", epoch)
    # Members in key order, compact, rows as arrays of their values in order.
    assert body == (
        '{"epoch":"%s","ev":[[%d,%d,"gap","E%d"]],"iface":{"host":"","state":"idle"},'
        '"tel":[[%d,%d,1,4353,2563,1,2,null,"%02x",6,0,"2900"],[%d,%d,2,4611,4357,0,1,5,"",null,1,""]],'
        '"version":"%s"}' % (epoch, EVENTS, EVENTS - 1, EVENTS - 1, N - 1, T0 + N - 2, (N - 2) % 256,
                             N, T0 + N, bvc.version()))


@pytest.mark.parametrize("query", ["?limit=abc", "?since=1.5", "?ev=", "?limit=1&limit=2", "?since=99999999999999999999"])
def test_malformed_query_is_refused_as_plain_text(filled, query):
    res = filled.get("/api/sync" + query)
    assert res.status == 400, res
    assert res.header("Content-Type").startswith("text/plain")


def test_reset_renews_the_epoch(start_collector):
    c = start_collector()
    before = c.get("/api/sync").json()["epoch"]
    assert c.post("/api/reset-plant").status == 200
    after = c.get("/api/sync").json()["epoch"]
    assert re.fullmatch(r"[0-9a-f]{32}", after) and after != before
    # It survives a restart.
    root = c.root
    c.stop()
    again = start_collector(root=root)
    assert again.get("/api/sync").json()["epoch"] == after
