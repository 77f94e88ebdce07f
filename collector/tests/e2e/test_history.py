"""History reads: GET /api/telegrams and GET /api/events on rows put into the plant database
before the collector starts."""

import shutil
import sqlite3

import pytest

SERVING = r"Oberfläche: http://"  # logged once every plant has started
T0 = 1_700_000_000_000_000  # µs
N = 300
STEP_US = 250


def put_rows(db, n=N):
    """Telegram i (id i+1) at T0 + i*250 µs; every 7th is an individual-address response with a
    6-bit value and no hop count."""
    con = sqlite3.connect(db)
    with con:
        for i in range(n):
            if i % 7 == 6:
                con.execute("INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
                            "VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                            (T0 + i * STEP_US, 1, 0x1203, 0x1105, 0, 1, 5, None, None, 1, b"\x29"))
            else:
                con.execute("INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
                            "VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                            (T0 + i * STEP_US, 1, 0x1101, 0x0A03, 1, 2, None, bytes([i % 256, 0xAB]), 6, 0, b"\x29"))
        con.execute("INSERT INTO events(ts,kind,text) VALUES(?,?,?)", (1_000_500, "connect", "Verbunden"))
        con.execute("INSERT INTO events(ts,kind,text) VALUES(?,?,?)", (2_000_000, "gap", "Lücke 3 s"))
    con.close()


@pytest.fixture(scope="module")
def filled(tmp_path_factory):
    """A collector whose main plant holds N telegrams and two events."""
    from bvtest import collector as bvc
    root = tmp_path_factory.mktemp("history")
    first = bvc.start(root)  # creates the database with its schema
    first.wait_log(SERVING)
    first.stop()
    put_rows(first.db)
    c = bvc.start(root)
    yield c
    c.stop()


def ids(res):
    assert res.status == 200, res
    assert res.header("Content-Type") == "application/json"
    return [r["id"] for r in res.json()["rows"]]


def test_rows_carry_their_members_in_key_order(filled):
    body = filled.get("/api/telegrams?limit=7").text
    assert body.startswith(
        '{"rows":[{"a":"W","d":"1/2/3","g":true,"hop":6,"id":1,"raw":"00ab","rep":false,'
        '"s":"1.1.1","sm":null,"t":1700000000000.0},')
    assert body.endswith(
        ',{"a":"A","d":"1.1.5","g":false,"hop":null,"id":7,"raw":"","rep":true,'
        '"s":"1.2.3","sm":5,"t":1700000000001.5}]}')


FULL = list(range(1, N + 1))


@pytest.mark.parametrize("query,want", [
    ("", FULL),
    ("?since_id=250", list(range(251, N + 1))),
    ("?since_id=-9", FULL),
    ("?limit=0", []),
    ("?limit=5", [1, 2, 3, 4, 5]),
    ("?limit=-3", []),
    ("?limit=5000000", FULL),
    ("?from_ms=1700000000000.25", list(range(2, N + 1))),
    ("?from_ms=1700000000000.251", list(range(3, N + 1))),
    ("?from_ms=-5", FULL),
    ("?from_ms=NaN", FULL),
    ("?from_ms=inf", []),
    ("?from_ms=-inf", FULL),
    ("?from_ms=1e300", []),
    ("?since_id=10&from_ms=1700000000000&limit=3", [11, 12, 13]),
    ("?since_id=10&from_ms=1700000000050&limit=3", [201, 202, 203]),
    ("?other=1&since_id=298", [299, 300]),
])
def test_since_from_and_limit(filled, query, want):
    assert ids(filled.get("/api/telegrams" + query)) == want


@pytest.mark.parametrize("from_ms", ["1700000000000.2502", "1700000000000.7499", "1700000000001.00001"])
def test_fraction_of_a_microsecond_is_cut(filled, from_ms):
    bound = int(float(from_ms) * 1000)  # the same double product, cut toward zero
    want = [i + 1 for i in range(N) if T0 + i * STEP_US >= bound]
    assert ids(filled.get("/api/telegrams?from_ms=" + from_ms)) == want


@pytest.mark.parametrize("query", ["?since_id=abc", "?limit=1&limit=2", "?from_ms=x", "?since_id=1.5",
                                   "?limit=99999999999999999999"])
def test_malformed_queries_are_refused(filled, query):
    res = filled.get("/api/telegrams" + query)
    assert res.status == 400
    assert res.header("Content-Type").startswith("text/plain")


def test_events_newest_first_in_key_order(filled):
    res = filled.get("/api/events?since=1")
    assert res.status == 200
    assert res.text == ('{"events":[{"kind":"gap","t":2000.0,"text":"Lücke 3 s"},'
                        '{"kind":"connect","t":1000.5,"text":"Verbunden"}]}')


def test_head_answers_without_body(filled):
    res = filled.request("HEAD", "/api/telegrams")
    assert res.status == 200 and res.body == b""


def test_plant_under_its_path_reads_its_own_database(start_collector, tmp_path):
    root = tmp_path / "plants"
    first = start_collector(root=root)
    first.wait_log(SERVING)
    plant = first.post("/api/plants", json={}).json()["id"]
    first.stop()
    put_rows(root / "data" / "anlagen" / plant / "collector.db", 3)
    c = start_collector(root=root)
    assert ids(c.get(f"/p/{plant}/api/telegrams")) == [1, 2, 3]
    assert ids(c.get("/api/telegrams")) == []
    assert len(c.get(f"/p/{plant}/api/events").json()["events"]) == 2


def test_unreadable_database_fails_history_but_not_events(start_collector):
    c = start_collector()
    c.wait_log(SERVING)
    # The writer keeps its open file; a fresh read finds a folder in its place.
    c.db.rename(c.db.with_suffix(".moved"))
    c.db.mkdir()
    try:
        res = c.get("/api/telegrams")
        assert res.status == 500
        assert res.header("Content-Type") == "text/plain; charset=utf-8"
        assert res.text == "disk I/O error"  # SQLite's own text, nothing around it
        ev = c.get("/api/events")
        assert ev.status == 200 and ev.json() == {"events": []}
    finally:
        shutil.rmtree(c.db)
