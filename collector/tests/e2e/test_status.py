"""The status document over HTTP: members in key order, their types, plants, fall-backs."""

import json

import pytest

from bvtest import collector as bvc
from guardkit import set_meta

MEMBERS = ["accessPw", "accessPwFixed", "collector", "connection", "db", "dbPath", "events", "headless", "iface",
           "lan", "lang", "lockLocal", "pendingFile", "plant", "platform", "sendEnabled", "serverMode", "service",
           "standalone", "version"]


def pairs(r):
    """The answer as nested lists of (key, value), in the order of the text."""
    return json.loads(r.body, object_pairs_hook=lambda p: p)


def test_document_members_order_and_types(collector):
    r = collector.get("/api/status")
    assert r.status == 200
    assert r.header("Content-Type") == "application/json"
    doc = pairs(r)
    assert [k for k, _ in doc] == MEMBERS
    d = dict(doc)
    types = {"accessPw": bool, "accessPwFixed": bool, "collector": bool, "connection": list, "db": list,
             "dbPath": str, "events": list, "headless": bool, "lan": list, "lang": str, "lockLocal": bool,
             "plant": str, "platform": str, "sendEnabled": bool, "serverMode": bool, "service": list,
             "standalone": bool, "version": str}
    for k, t in types.items():
        assert isinstance(d[k], t), k
    assert [k for k, _ in d["connection"]] == ["attempts", "channel", "host", "last_rx_ms", "layer", "message",
                                               "mode", "port", "received", "since_ms", "state", "tunnel_pa"]
    assert [k for k, _ in d["db"]] == ["count", "first_ms", "last_ms", "max_id", "size_bytes"]
    assert [k for k, _ in d["service"]] == ["installed", "program", "running_as_service", "supported",
                                            "translocated"]
    plain = r.json()
    assert plain["collector"] is True
    assert plain["version"] == bvc.version()
    assert plain["platform"] == "linux"
    assert plain["plant"] == "main"
    assert plain["dbPath"] == str(collector.db)
    assert plain["iface"] is None and plain["pendingFile"] is None
    assert plain["db"]["count"] == 0 and plain["db"]["first_ms"] is None
    assert plain["service"]["supported"] is True and plain["service"]["translocated"] is False
    assert plain["lang"] == "auto"
    assert plain["accessPw"] is False and plain["accessPwFixed"] is False
    assert all(u.startswith("http://") and u.endswith(f":{collector.port}/") for u in plain["lan"])


@pytest.mark.parametrize("env,platform,fixed", [
    ({"BV_PLATFORM": "ios"}, "ios", False),
    ({"BV_PLATFORM": "", "BV_PASSWORD": ""}, "", False),
    ({"BV_PASSWORD": "geheim"}, "linux", True),
])
def test_environment(start_collector, env, platform, fixed):
    d = start_collector(env=env).get("/api/status").json()
    assert d["platform"] == platform
    assert d["accessPwFixed"] is fixed
    assert d["accessPw"] is fixed


def test_stored_collector_key_is_never_shown(collector):
    collector.get("/favicon.ico")  # answered once the plants have started, so the database exists
    set_meta(collector.db, "iface", json.dumps({"host": "127.0.0.9", "port": 1, "mode": "collector", "key": "k-3f9a"}))
    r = collector.get("/api/status")
    assert b"k-3f9a" not in r.body
    assert pairs(r)[MEMBERS.index("iface")] == ("iface", [("host", "127.0.0.9"), ("mode", "collector"),
                                                          ("port", 1)])


def test_deleted_database_answers_the_defaults(collector):
    assert collector.get("/api/status").json()["db"]["size_bytes"] > 0  # serving: the plant is open
    collector.db.unlink()
    r = collector.get("/api/status")
    assert r.status == 200
    d = r.json()
    assert d["db"] == {"count": 0, "first_ms": None, "last_ms": None, "max_id": 0, "size_bytes": 0}
    assert d["events"] == [] and d["iface"] is None and d["sendEnabled"] is False


def test_each_plant_answers_about_itself(start_collector, tmp_path):
    # A further plant listed before start-up, reached under /p/{id}/.
    data = tmp_path / "plants" / "data"
    data.mkdir(parents=True)
    (data / "anlagen.json").write_text('[{"id":"main","created":0},{"id":"a1","created":1}]')
    c = start_collector(root=tmp_path / "plants")
    a1_db = data / "anlagen" / "a1" / "collector.db"
    c.get("/favicon.ico")
    set_meta(a1_db, "send_enabled", "1")
    main, a1 = c.get("/api/status").json(), c.get("/p/a1/api/status").json()
    assert (main["plant"], main["sendEnabled"]) == ("main", False)
    assert (a1["plant"], a1["sendEnabled"], a1["dbPath"]) == ("a1", True, str(a1_db))
