"""The plant's Modbus device list: stored as compact text, handed back as stored."""

from __future__ import annotations

import json


def put(c, body):
    r = c.request("PUT", "/api/modbus/devices", body=body, headers={"Content-Type": "application/json"})
    return r.status, r.json() if "json" in (r.header("Content-Type") or "") else r.text


def test_device_list(collector):
    r = collector.get("/api/modbus/devices")
    assert (r.status, r.text) == (200, '{"devices":[]}')

    bad = {"error": "Ungültige Daten"}
    assert put(collector, "[1,2]") == (400, bad)
    assert put(collector, "7") == (400, bad)
    assert put(collector, "{not json")[0] == 400

    limit = 262_144
    filler = "x" * (limit - len('{"devices":""}'))
    exact = json.dumps({"devices": filler}, separators=(",", ":"))
    assert len(exact.encode()) == limit
    assert put(collector, exact.replace(":", ": ")) == (200, {"ok": True})  # stored compact: exactly the limit
    assert collector.get("/api/modbus/devices").text == exact
    assert put(collector, json.dumps({"devices": filler + "y"})) == (400, bad)
    assert collector.get("/api/modbus/devices").text == exact  # the refused one changed nothing

    assert put(collector, '{"watch": [{"addr": 3}], "devices": [{"host": "10.0.0.5", "port": 502}]}') == \
        (200, {"ok": True})
    assert collector.get("/api/modbus/devices").text == \
        '{"devices":[{"host":"10.0.0.5","port":502}],"watch":[{"addr":3}]}'


def test_each_plant_keeps_its_own_list(collector):
    r = collector.post("/api/plants", json={})
    assert r.status == 200, r
    base = r.json()["base"]
    assert put(collector, '{"devices":[1]}') == (200, {"ok": True})
    assert collector.get(base + "/api/modbus/devices").text == '{"devices":[]}'
    assert collector.get("/api/modbus/devices").text == '{"devices":[1]}'
