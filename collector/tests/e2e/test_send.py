"""Group telegram sending through a scripted KNXnet/IP peer: the send settings,
the request checks, every outcome of the short tunnel, the sent log and its
events."""

from __future__ import annotations

import json
import sqlite3

import pytest

from bvtest import frames as F

GA = "1/2/3"
NO_ACK = "Schnittstelle hat das Telegramm nicht angenommen"
NO_CON = "Keine Bestätigung vom Bus erhalten"
NEGATIVE = "Bus hat das Telegramm nicht bestätigt (kein Empfänger quittiert?)"


def db_rows(c, sql: str, *args) -> list[tuple]:
    with sqlite3.connect(c.db, timeout=5) as db:
        return db.execute(sql, args).fetchall()


def set_iface(c, host: str, port: int = 3671, mode: str = "tunnel") -> None:
    cfg = json.dumps({"host": host, "port": port, "mode": mode}, separators=(",", ":"))
    with sqlite3.connect(c.db, timeout=5) as db:
        db.execute("INSERT INTO meta(key,value) VALUES('iface',?) "
                   "ON CONFLICT(key) DO UPDATE SET value=excluded.value", (cfg,))


def send_events(c) -> list[str]:
    return [t for (t,) in db_rows(c, "SELECT text FROM events WHERE kind='send' ORDER BY id")]


@pytest.fixture
def sender(start_collector):
    """A collector that may send, its interface set to the fake peer on 127.0.0.2."""
    c = start_collector()
    assert c.post("/api/send-config", {"enabled": True}).json() == {"enabled": True, "ok": True}
    set_iface(c, "127.0.0.2")
    return c


def send(c, **body):
    body.setdefault("ga", GA)
    body.setdefault("kind", "write")
    r = c.post("/api/send", body)
    assert r.status == 200, r
    return r.json()


# ---------------------------------------------------------------- settings

def test_sending_is_off_until_switched_on_and_kept(start_collector):
    c = start_collector()
    assert c.get("/api/send-config").json() == {"enabled": False}
    r = c.post("/api/send", {"ga": GA, "kind": "write", "small": 1})
    assert (r.status, r.json()) == (403, {"error": "Senden ist für diese Anlage gesperrt"})

    assert c.post("/api/send-config", {"enabled": True}).json() == {"enabled": True, "ok": True}
    assert c.get("/api/send-config").json() == {"enabled": True}
    c.stop()
    c = start_collector(root=c.root)
    assert c.get("/api/send-config").json() == {"enabled": True}
    assert c.post("/api/send-config", [False]).json() == {"enabled": False, "ok": True}  # array form
    assert c.get("/api/send-config").json() == {"enabled": False}
    assert send_events(c) == ["Senden freigeschaltet", "Senden gesperrt"]
    assert db_rows(c, "SELECT value FROM meta WHERE key='send_enabled'") == [("0",)]


@pytest.mark.parametrize("env, on_status", [
    ({"BV_HEADLESS": "1"}, 403),
    ({"BV_HEADLESS": "1", "BV_ALLOW_SEND": "true"}, 403),
    ({"BV_HEADLESS": "1", "BV_ALLOW_SEND": "1"}, 200),
    ({"BV_ALLOW_SEND": None}, 200),  # not headless: no rule
])
def test_headless_collector_needs_allow_send(start_collector, env, on_status):
    c = start_collector(env)
    r = c.post("/api/send-config", {"enabled": True})
    assert r.status == on_status
    if on_status == 403:
        assert r.json() == {"error": "Senden ist auf diesem Server gesperrt. Zum Freischalten den Collector "
                                     "mit BV_ALLOW_SEND=1 starten."}
        assert c.get("/api/send-config").json() == {"enabled": False}
        assert send_events(c) == []
    # switching off is never refused
    assert c.post("/api/send-config", {"enabled": False}).json() == {"enabled": False, "ok": True}


def test_send_config_body_is_checked_by_the_http_layer(collector):
    assert collector.post("/api/send-config", {}).status == 422
    assert collector.post("/api/send-config", {"enabled": "yes"}).status == 422
    assert collector.post("/api/send-config", body="{}").status == 415


# ---------------------------------------------------------------- request checks

@pytest.mark.parametrize("body, status, error", [
    ({"ga": "1/2/3/4", "kind": "read"}, 400, "Ungültige Gruppenadresse"),
    ({"ga": GA, "kind": "Read"}, 400, "Ungültige Anfrage"),
    ({"ga": GA, "kind": "write", "small": 64, "hex": "01"}, 400, "Ungültige Anfrage"),
    ({"ga": GA, "kind": "write"}, 400, "Ungültige Anfrage"),
    ({"ga": GA, "kind": "write", "hex": "0x1F"}, 400, "Ungültiger Wert"),
    ({"ga": GA, "kind": "write", "hex": "00" * 15}, 400, "Ungültiger Wert"),
    ({"ga": GA, "kind": "read"}, 400, "Keine Schnittstelle eingerichtet"),
])
def test_refused_before_any_attempt_and_not_logged(start_collector, fake_peer, body, status, error):
    c = start_collector()
    c.post("/api/send-config", {"enabled": True})
    r = c.post("/api/send", body)
    assert (r.status, r.json()) == (status, {"error": error})
    assert c.get("/api/sent").json() == {"sent": []}
    assert send_events(c) == ["Senden freigeschaltet"]
    assert fake_peer.log == []


@pytest.mark.parametrize("body", [{"ga": GA}, {"ga": GA, "kind": "write", "small": 256}, {"ga": 5, "kind": "read"}])
def test_malformed_body_is_refused_by_the_http_layer(sender, body):
    assert sender.post("/api/send", body).status == 422


# ---------------------------------------------------------------- outcomes

def test_confirmed_write_is_logged_with_the_peer_and_noted(sender, fake_peer):
    r = send(sender, hex="1f 2E", label="Licht")
    assert r == {"confirmed": True, "error": None, "ms": r["ms"], "ok": True, "tunnel_pa": "1.1.250"}
    assert list(r) == ["confirmed", "error", "ms", "ok", "tunnel_pa"]

    req = fake_peer.wait(F.TUNNELLING_REQUEST)[0]
    t = F.parse_tunnel(req.body)
    assert (t.channel, t.seq, t.cemi) == (7, 0, F.group_request(F.ga(GA), b"\x1f\x2e"))
    conn = F.parse_connect_request(fake_peer.wait(F.CONNECT_REQUEST)[0].body)
    assert conn.layer == F.LAYER_LINK
    assert fake_peer.wait(F.DISCONNECT_REQUEST)
    assert len(fake_peer.acks) == 1 and fake_peer.unacked() == []  # the L_Data.con was acknowledged

    sent = sender.get("/api/sent").json()["sent"]
    assert len(sent) == 1
    row = sent[0]
    assert {k: row[k] for k in ("ga", "kind", "data", "label", "ok", "confirmed", "tunnel_pa", "error", "client")} == {
        "ga": GA, "kind": "write", "data": "1f2e", "label": "Licht", "ok": True, "confirmed": True,
        "tunnel_pa": "1.1.250", "error": None, "client": "127.0.0.1"}
    assert send_events(sender)[-1] == "Gesendet an 1/2/3 Licht von 127.0.0.1"


@pytest.mark.parametrize("body, cemi, data", [
    ({"small": 63}, F.group_request(F.ga(GA), 63), "0x3f"),
    ({"small": 5, "hex": "ffff"}, F.group_request(F.ga(GA), 5), "0x05"),
    ({"kind": "read", "small": 200}, F.group_request(F.ga(GA), None), ""),
    ({"hex": "0123456789abcdef0123456789AB"}, F.group_request(F.ga(GA), bytes.fromhex("0123456789abcdef0123456789ab")),
     "0123456789abcdef0123456789ab"),
])
def test_value_forms_on_the_wire_and_in_the_log(sender, fake_peer, body, cemi, data):
    assert send(sender, **body)["confirmed"] is True
    assert F.parse_tunnel(fake_peer.wait(F.TUNNELLING_REQUEST)[0].body).cemi == cemi
    row = sender.get("/api/sent").json()["sent"][0]
    assert (row["data"], row["label"]) == (data, "")
    prefix = "Leseanfrage an" if body.get("kind") == "read" else "Gesendet an"
    assert send_events(sender)[-1] == f"{prefix} 1/2/3  von 127.0.0.1"


def _confirm_other_address(peer, rx):
    t = F.parse_tunnel(rx.body)
    peer.reply(rx, F.tunnelling_ack(t.channel, t.seq))
    other = F.group_request(F.ga("1/2/4"), 1)
    peer.send_tunnelling(F.ldata_con(other, peer.tunnel_pa))
    peer.send_tunnelling(F.group_write_ind(0x1105, F.ga(GA), 1))  # other traffic to the same address


def _setup(case):
    def apply(peer):
        if case == "no ack":
            peer.silence(F.TUNNELLING_REQUEST)
        elif case == "ack status":
            peer.ack_status = F.E_CONNECTION_ID
        elif case == "negative":
            peer.confirm = "negative"
        elif case == "no confirmation":
            peer.confirm = None
        elif case == "other address":
            peer.rule(F.TUNNELLING_REQUEST, _confirm_other_address)
        elif case == "no connect response":
            peer.silence(F.CONNECT_REQUEST)
        elif case == "connect refused":
            peer.connect_status = F.E_NO_MORE_CONNECTIONS
    return apply


@pytest.mark.parametrize("case, ok, confirmed, error, requests, disconnect", [
    ("no ack", False, False, NO_ACK, 2, True),
    ("ack status", False, False, NO_ACK + ": Verbindungskanal unbekannt", 2, True),
    ("negative", False, False, NEGATIVE, 1, True),
    ("no confirmation", True, False, NO_CON, 1, True),
    ("other address", True, False, NO_CON, 1, True),
    ("no connect response", False, False, "Schnittstelle antwortet nicht", 0, False),
    ("connect refused", False, False,
     "Sende-Tunnel abgelehnt: Keine freien Tunnel mehr (alle belegt) – evtl. sind alle Tunnel der Schnittstelle belegt",
     0, False),
])
def test_outcomes(sender, fake_peer, case, ok, confirmed, error, requests, disconnect):
    _setup(case)(fake_peer)
    r = send(sender, small=1, label="Licht")
    tunnel_pa = "1.1.250" if ok or confirmed or error == NEGATIVE else ""  # failures carry none
    assert (r["ok"], r["confirmed"], r["error"], r["tunnel_pa"]) == (ok, confirmed, error, tunnel_pa)

    reqs = fake_peer.received(F.TUNNELLING_REQUEST)
    assert len(reqs) == requests
    assert all(F.parse_tunnel(q.body).seq == 0 for q in reqs)
    assert bool(fake_peer.received(F.DISCONNECT_REQUEST)) == disconnect
    # Frames of the channel are acknowledged once the telegram was accepted, not before.
    assert fake_peer.unacked() == ([0, 1] if case == "ack status" else [])

    row = sender.get("/api/sent").json()["sent"][0]
    assert (row["ok"], row["confirmed"], row["error"], row["tunnel_pa"]) == (ok, confirmed, error, tunnel_pa)
    assert send_events(sender)[-1] == "Gesendet an 1/2/3 Licht von 127.0.0.1" + ("" if ok else " – fehlgeschlagen")


@pytest.mark.parametrize("announced", ["separate", "nat"])
def test_tunnelling_goes_to_the_data_endpoint(sender, start_fake_peer, announced):
    peer = start_fake_peer(data_port=0)
    if announced == "nat":
        peer.data_endpoint = ("0.0.0.0", 0)
    assert send(sender, small=1)["confirmed"] is True
    via = {F.SERVICE_NAMES[r.service]: r.via for r in peer.log}
    assert via["TUNNELLING_REQUEST"] == ("data" if announced == "separate" else "control")
    assert via["TUNNELLING_ACK"] == via["TUNNELLING_REQUEST"]
    assert (via["CONNECT_REQUEST"], via["DISCONNECT_REQUEST"]) == ("control", "control")


def test_connect_response_without_crd_gives_no_tunnel_address(sender, fake_peer):
    fake_peer.crd = False
    r = send(sender, small=1)
    assert (r["ok"], r["confirmed"], r["tunnel_pa"]) == (True, True, "")


@pytest.mark.parametrize("host, mode", [("knx.local", "tunnel"), ("127.0.0.2", "routing"),
                                        ("127.0.0.2", "busmon")])
def test_host_must_be_an_address_and_mode_does_not_matter(sender, fake_peer, host, mode):
    set_iface(sender, host, mode=mode)
    r = send(sender, small=1)
    if host == "knx.local":
        assert (r["ok"], r["error"]) == (False, "Ungültige IP-Adresse der Schnittstelle")
        assert fake_peer.log == []
    else:
        assert r["confirmed"] is True
        assert F.parse_connect_request(fake_peer.wait(F.CONNECT_REQUEST)[0].body).layer == F.LAYER_LINK

