"""GET /api/live on the real collector: the upgrade checks, a quiet socket that ignores the page,
and forwarding to a plant under /p/{id}/."""

import json

import pytest
import websocket

SERVING = r"Oberfläche: http://"


@pytest.fixture
def with_plant(start_collector, tmp_path):
    """A collector with plant "main" and plant "a1"."""
    root = tmp_path / "plants"
    (root / "data").mkdir(parents=True)
    (root / "data" / "anlagen.json").write_text(json.dumps([{"id": "main", "created": 0},
                                                            {"id": "a1", "created": 1}]))
    c = start_collector(root=root)
    c.wait_log(SERVING)
    return c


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


@pytest.mark.parametrize("path", ["/api/live", "/p/a1/api/live"])
def test_page_messages_are_ignored_and_a_close_ends_the_socket(with_plant, path):
    ws = with_plant.ws(path)
    ws.send("hello")
    ws.send_binary(b"\x00\x01")
    ws.ping("x")
    ws.close()  # waits for the close answer of the WebSocket layer
    assert not ws.connected
    # The collector goes on serving.
    assert with_plant.get("/api/telegrams").status == 200


def test_unknown_plant_has_no_feed(with_plant):
    with pytest.raises(websocket.WebSocketBadStatusException) as e:
        with_plant.ws("/p/zz/api/live")
    assert e.value.status_code == 404
