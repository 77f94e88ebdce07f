"""GET /api/live on the real collector: the upgrade checks, a socket that ignores the page,
forwarding to a plant under /p/{id}/, and telegrams recorded from knxd reaching every feed."""

import json

import pytest
import websocket

from bvtest.collector import wait_until

SERVING = r"Oberfläche: http://"


@pytest.fixture
def with_plant(collector):
    """A collector with plant "main" and one more plant; returns it and the plant's base path."""
    collector.wait_log(SERVING)
    return collector, collector.post("/api/plants", json={}).json()["base"]


@pytest.mark.parametrize("headers,status,text", [
    ({}, 400, "Connection header did not include 'upgrade'"),
    ({"Connection": "Upgrade"}, 400, "`Upgrade` header did not include 'websocket'"),
    ({"Connection": "keep-alive, Upgrade", "Upgrade": "websocket"}, 400, "`Sec-WebSocket-Key` header missing"),
    ({"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
      "Sec-WebSocket-Version": "8"}, 400, "`Sec-WebSocket-Version` header did not include '13'"),
])
def test_requests_that_are_no_upgrade_are_refused_as_plain_text(collector, headers, status, text):
    res = collector.get("/api/live", headers=headers)
    assert (res.status, res.text) == (status, text)
    assert res.header("Content-Type").startswith("text/plain")


@pytest.mark.parametrize("under_plant", [False, True])
def test_page_messages_are_ignored_and_a_close_ends_the_socket(with_plant, under_plant):
    c, base = with_plant
    ws = c.ws((base if under_plant else "") + "/api/live")
    ws.send("hello")
    ws.send_binary(b"\x00\x01")
    ws.ping("x")
    ws.close()  # waits for the close answer of the WebSocket layer
    assert not ws.connected
    # The collector goes on serving.
    assert c.get("/api/telegrams").status == 200


def test_unknown_plant_has_no_feed(with_plant):
    c, _ = with_plant
    with pytest.raises(websocket.WebSocketBadStatusException) as e:
        c.ws("/p/zz/api/live")
    assert e.value.status_code == 404


def live_rows(ws, want_dst, timeout=15):
    """Rows from the feed until every destination in want_dst was seen; also checks that each
    message is an array of rows with the members in the record's own order."""
    ws.settimeout(timeout)
    rows = []
    while not set(want_dst) <= {r["d"] for r in rows}:
        text = ws.recv()
        batch = json.loads(text)
        assert isinstance(batch, list), text
        for r in batch:
            assert list(r) == ["id", "t", "s", "d", "a", "raw", "sm", "hop", "rep", "g"]
        rows += batch
    return rows


def wait_connected(c, base=""):
    wait_until(lambda: any(e["kind"] == "connect" for e in c.get(base + "/api/events").json()["events"]),
               timeout=15, what=f"capture of {base or 'main'} connected")


def test_feed_carries_every_recorded_telegram_at_root_and_under_plant_path(with_plant, knxd):
    c, base = with_plant
    assert c.post("/api/connect", json={"host": "127.0.0.1", "mode": "busmon"}).json() == {"ok": True}
    assert c.post(base + "/api/connect", json={"host": "127.0.0.1", "mode": "tunnel"}).json() == {"ok": True}
    wait_connected(c)
    wait_connected(c, base)
    feeds = {"root": c.ws("/api/live"), "root again": c.ws("/api/live"), "plant": c.ws(base + "/api/live")}
    dsts = [f"1/2/{i}" for i in range(40)]
    for i, d in enumerate(dsts):
        knxd.group_write(d, i % 64)
    for name, ws in feeds.items():
        rows = live_rows(ws, dsts)
        prefix = base if name == "plant" else ""
        stored = c.get(f"{prefix}/api/telegrams?since_id={rows[0]['id'] - 1}").json()["rows"][:len(rows)]
        # Every stored telegram once, in order, as stored (the feed keeps the record's member order).
        assert rows == stored, name
        assert [r["d"] for r in rows if r["d"] in dsts] == dsts, name
        ws.close()
