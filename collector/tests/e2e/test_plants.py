"""Plants through the real collector: create, list, work under /p/{id}/, delete, reset, restart."""

import json
import sqlite3
import threading
import time

import pytest

from bvtest import collector as bvc
from bvtest import netns

RESET_TEXT = "Neue Anlage begonnen – bisherige Aufzeichnung gelöscht"


def create(c):
    r = c.post("/api/plants", {})
    assert r.status == 200, r
    j = r.json()
    assert j == {"ok": True, "id": j["id"], "base": "/p/" + j["id"]}
    assert r.body == json.dumps(j, separators=(",", ":"), sort_keys=True).encode()
    return j["id"]


def plants(c, base=""):
    r = c.get(base + "/api/plants")
    assert r.status == 200, r
    return r.json()["plants"]


def listed(c):
    path = c.data_dir / "anlagen.json"
    return [e["id"] for e in json.loads(path.read_text())] if path.exists() else ["main"]


def query(db, sql):
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


def test_create_list_work_delete(collector):
    c = collector
    a = create(c)
    b = create(c)
    assert a != b and a.startswith("a") and int(a[1:], 16) > 0
    assert listed(c) == ["main", a, b]
    assert (c.data_dir / "anlagen" / a / "collector.db").exists()

    # Work under /p/{id}/: the project names the plant.
    doc = {"version": 1, "savedAt": 1, "project": {"plantName": "Halle Ost", "name": "ETS"}}
    assert c.request("PUT", f"/p/{a}/api/project", json=doc).status == 200
    assert (c.data_dir / "anlagen" / a / "project.json").exists()

    root = plants(c)
    assert root == [
        {"base": "", "current": True, "host": "", "id": "main", "name": "", "state": "idle"},
        {"base": f"/p/{a}", "current": False, "host": "", "id": a, "name": "Halle Ost", "state": "idle"},
        {"base": f"/p/{b}", "current": False, "host": "", "id": b, "name": "", "state": "idle"},
    ]
    assert [p["current"] for p in plants(c, f"/p/{b}")] == [False, False, True]

    r = c.request("DELETE", f"/api/plants/{a}")
    assert (r.status, r.json()) == (200, {"ok": True})
    assert not (c.data_dir / "anlagen" / a).exists()
    assert listed(c) == ["main", b]
    assert [p["id"] for p in plants(c)] == ["main", b]
    r = c.get(f"/p/{a}/api/plants")
    assert (r.status, r.text) == (404, "Anlage nicht gefunden")


def test_delete_through_its_own_base(collector):
    c = collector
    a = create(c)
    r = c.request("DELETE", f"/p/{a}/api/plants/{a}")
    assert (r.status, r.json()) == (200, {"ok": True})
    assert c.get(f"/p/{a}/api/notes").status == 404
    assert not (c.data_dir / "anlagen" / a).exists()


@pytest.mark.parametrize("path", ["/api/plants/main", "/api/plants/a-b", "/api/plants/a.b", "/api/plants/a%41"])
def test_delete_refuses_main_and_malformed_ids(collector, path):
    r = collector.request("DELETE", path)
    assert (r.status, r.json()) == (400, {"error": "Diese Anlage kann nicht gelöscht werden."})
    assert collector.get("/api/plants").status == 200


def test_delete_of_an_unknown_id_is_fine(collector):
    r = collector.request("DELETE", "/api/plants/a1234")
    assert (r.status, r.json()) == (200, {"ok": True})


def test_creation_body_rules(collector):
    assert collector.post("/api/plants", body="{}").status == 415
    assert collector.post("/api/plants", body="{", headers={"Content-Type": "application/json"}).status == 400
    assert listed(collector) == ["main"]


def test_creations_at_once_are_all_kept(collector):
    c = collector
    ids, errors = [], []

    def one():
        r = c.post("/api/plants", {})
        (ids if r.status == 200 else errors).append(r.json().get("id", r))

    threads = [threading.Thread(target=one) for _ in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(set(ids)) == 12
    assert sorted(listed(c)) == sorted(["main", *ids])
    assert sorted(p["id"] for p in plants(c)) == sorted(["main", *ids])


def test_plants_come_back_after_a_restart(start_collector, tmp_path):
    root = tmp_path / "restart"
    c = start_collector(root=root)
    a = create(c)
    assert c.request("PATCH", f"/p/{a}/api/notes", json={"n": 1}).status == 200
    c.stop()
    again = start_collector(root=root)
    assert [p["id"] for p in plants(again)] == ["main", a]
    assert again.get(f"/p/{a}/api/notes").json() == {"n": 1}


def test_unreadable_plant_list_is_kept_and_creation_fails(start_collector, tmp_path):
    root = tmp_path / "broken"
    (root / "data").mkdir(parents=True)
    (root / "data" / "anlagen.json").write_text('[{"id": "a1"')
    c = start_collector(root=root)
    r = c.post("/api/plants", {})
    assert r.status == 500 and r.json()["error"]
    assert (root / "data" / "anlagen.json").read_text() == '[{"id": "a1"'
    assert [p["id"] for p in plants(c)] == ["main"]


def seed_recording(db):
    con = sqlite3.connect(db)
    with con:
        con.execute("INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
                    "VALUES(1000,1,4353,2563,1,2,1,NULL,6,0,NULL)")
        con.execute("INSERT INTO events(ts,kind,text) VALUES(1000,'conn','verbunden')")
        con.execute("INSERT INTO sent(ts,ga,kind,data,label,ok,confirmed) VALUES(1000,'1/2/3','write','01','',1,1)")
        con.execute("INSERT INTO acks(minute,ack) VALUES(1,5)")
        con.executemany("INSERT OR REPLACE INTO meta(key,value) VALUES(?,?)", [
            ("iface", json.dumps({"host": "127.0.0.1", "port": 3671, "mode": "busmon"})),
            ("send_enabled", "1"),
            ("lang", "en"),
        ])
    con.close()


def test_reset_stops_the_connection_and_empties_the_recording(start_collector, tmp_path):
    root = tmp_path / "reset"
    first = start_collector(root=root)
    db = first.db
    first.wait_log("Oberfläche:")  # plant "main" and its schema are in place
    first.stop()
    seed_recording(db)

    c = start_collector(root=root)
    c.wait_log(r"Anlage main: verbinde gespeicherte Schnittstelle 127\.0\.0\.1")
    assert c.request("PATCH", "/api/notes", json={"k": 1}).status == 200
    assert c.request("PUT", "/api/project", body="{}").status == 200

    r = c.post("/api/reset-plant")
    assert (r.status, r.json()) == (200, {"ok": True})
    for table in ("telegrams", "sent", "acks"):
        assert query(db, f"SELECT count(*) FROM {table}") == [(0,)], table
    events = query(db, "SELECT kind, text FROM events ORDER BY id")
    assert ("plant", RESET_TEXT) in events
    assert ("conn", "verbunden") not in events
    meta = dict(query(db, "SELECT key, value FROM meta"))
    assert "iface" not in meta and "send_enabled" not in meta
    assert meta["lang"] == "en" and meta["schema_version"] == "1"
    assert c.get("/api/notes").json() == {}
    assert c.get("/api/project").status == 204
    c.stop()

    # The stopped connection stays stopped across a restart.
    again = start_collector(root=root)
    assert again.get("/api/plants").status == 200
    assert "verbinde gespeicherte Schnittstelle" not in again.output


def test_reset_ends_a_running_recording(start_collector, tmp_path, knxd):
    root = tmp_path / "recording"
    first = start_collector(root=root)
    first.wait_log("Oberfläche:")
    first.stop()
    con = sqlite3.connect(first.db)
    with con:
        con.execute("INSERT INTO meta(key,value) VALUES('iface',?)",
                    (json.dumps({"host": "127.0.0.1", "port": 3671, "mode": "tunnel"}),))
    con.close()

    c = start_collector(root=root)
    bvc.wait_until(lambda: plants(c)[0]["state"] == "connected", 15, what="tunnel to knxd")
    knxd.group_write("1/2/3", 1)
    bvc.wait_until(lambda: query(c.db, "SELECT count(*) FROM telegrams") == [(1,)], 10, what="recorded telegram")

    assert c.post("/api/reset-plant").status == 200
    main = plants(c)[0]
    assert (main["state"], main["host"]) == ("idle", "127.0.0.1")
    assert query(c.db, "SELECT count(*) FROM telegrams") == [(0,)]
    assert ("plant", RESET_TEXT) in query(c.db, "SELECT kind, text FROM events")
    # Nothing records any more.
    knxd.group_write("1/2/3", 0)
    time.sleep(1)
    assert query(c.db, "SELECT count(*) FROM telegrams") == [(0,)]
    assert plants(c)[0]["state"] == "idle"


def test_reset_under_a_plant_base_acts_on_that_plant(collector):
    c = collector
    a = create(c)
    assert c.request("PATCH", "/api/notes", json={"main": True}).status == 200
    assert c.request("PATCH", f"/p/{a}/api/notes", json={"plant": True}).status == 200
    assert c.post(f"/p/{a}/api/reset-plant").status == 200
    assert c.get(f"/p/{a}/api/notes").json() == {}
    assert c.get("/api/notes").json() == {"main": True}
    plant_db = c.data_dir / "anlagen" / a / "collector.db"
    assert query(plant_db, "SELECT kind, text FROM events") == [("plant", RESET_TEXT)]
    assert query(c.db, "SELECT count(*) FROM events WHERE kind = 'plant'") == [(0,)]


@pytest.mark.parametrize("headless", [False, True])
def test_changes_only_from_the_local_machine(start_collector, headless):
    c = start_collector(env={"BV_HEADLESS": "1"} if headless else None)
    a = create(c)
    lan = netns.add_lo_addr("192.168.77.6/32" if headless else "192.168.77.5/32")

    def from_lan(method, path, **kw):
        return bvc.request(lan, c.port, method, path, **kw)

    assert from_lan("GET", "/api/plants").status == 200
    calls = [("POST", "/api/plants", {"json": {}}), ("POST", "/api/reset-plant", {}),
             ("DELETE", f"/api/plants/{a}", {})]
    for method, path, kw in calls:
        r = from_lan(method, path, **kw)
        if headless:
            assert r.status == 200, (path, r)
        else:
            assert (r.status, r.json()) == (403, {"error": "Nur am Rechner des Collectors selbst möglich"}), path
    if not headless:
        assert listed(c) == ["main", a]
