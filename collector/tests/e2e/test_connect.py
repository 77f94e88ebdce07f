"""POST /api/connect and /api/disconnect (stored settings, cursors, refusals, restart) and
GET /api/ident. Every host other than knxd's 127.0.0.1 is unreachable from the test's own
network namespace."""

import hashlib
import sqlite3

import pytest

from bvtest.collector import version, wait_until

OK = {"ok": True}
BAD_IP = {"error": "Ungültige IP-Adresse"}
BAD_ADDR = {"error": "Ungültige Adresse"}
NEED_PW = {"error": "Bitte das Zugangskennwort des Kunden-Collectors eingeben."}


@pytest.fixture
def collector(start_collector):
    """A collector whose main plant has started (its database exists)."""
    c = start_collector()
    c.wait_log(r"Oberfläche: http://")
    return c


def meta(c, key):
    con = sqlite3.connect(c.db)
    try:
        row = con.execute("SELECT value FROM meta WHERE key=?", (key,)).fetchone()
        return row[0] if row else None
    finally:
        con.close()


def set_meta(c, **kv):
    con = sqlite3.connect(c.db)
    with con:
        for k, v in kv.items():
            con.execute("INSERT INTO meta(key,value) VALUES(?,?) "
                        "ON CONFLICT(key) DO UPDATE SET value=excluded.value", (k, v))
    con.close()


def cursors(c):
    return meta(c, "remote_tel"), meta(c, "remote_ev")


def key_of(password):
    return hashlib.sha256(("qx-portal:" + password).encode()).hexdigest()


def connect(c, **body):
    res = c.post("/api/connect", json=body)
    return res.status, res.json()


def events(c):
    """(kind, text) oldest first."""
    return [(e["kind"], e["text"]) for e in reversed(c.get("/api/events").json()["events"])]


def wait_events(c, pred, what):
    return wait_until(lambda: pred(events(c)), timeout=15, what=what)


@pytest.mark.parametrize("body,stored", [
    ({"host": "192.168.1.20", "mode": "tunnel"}, '{"host":"192.168.1.20","port":3671,"mode":"tunnel"}'),
    ({"host": " 192.168.1.20 ", "mode": "busmon"}, '{"host":" 192.168.1.20 ","port":3671,"mode":"busmon"}'),
    ({"host": "10.0.0.5"}, '{"host":"10.0.0.5","port":3671,"mode":"busmon"}'),
    ({"host": "10.0.0.5", "port": 3700, "mode": "routing"}, '{"host":"10.0.0.5","port":3700,"mode":"routing"}'),
    ({"host": "10.0.0.5", "mode": "Collector"}, '{"host":"10.0.0.5","port":3671,"mode":"Collector"}'),
    ({"host": "10.0.0.5", "mode": "anything"}, '{"host":"10.0.0.5","port":3671,"mode":"anything"}'),
    ({"host": "10.0.0.5", "key": "ab" * 32, "password": "x"}, '{"host":"10.0.0.5","port":3671,"mode":"busmon"}'),
    ({"host": "0.0.0.0", "key": None, "password": None}, '{"host":"0.0.0.0","port":3671,"mode":"busmon"}'),
])
def test_interface_settings_are_stored_as_sent(collector, body, stored):
    assert connect(collector, **body) == (200, OK)
    assert meta(collector, "iface") == stored


@pytest.mark.parametrize("mode", ["busmon", "tunnel", "routing", "Collector", "x"])
@pytest.mark.parametrize("host", ["knx.local", "192.168.001.20", "192.168.1.256", "", "   ", "1.2.3",
                                  "1.2.3.4.5", "1.2.3.4 x", "01.2.3.4", "1.2.3.-4", "::1", "1.2.3.4:3671"])
def test_interface_modes_need_a_dotted_ipv4_address(collector, mode, host):
    assert connect(collector, host=host, mode=mode) == (400, BAD_IP)
    assert meta(collector, "iface") is None


@pytest.mark.parametrize("host", ["a b", "a_b", "a/b", "   ", "", "höst"])
def test_collector_host_with_other_characters_is_refused(collector, host):
    assert connect(collector, host=host, mode="collector", password="pw") == (400, BAD_ADDR)
    assert meta(collector, "iface") is None


@pytest.mark.parametrize("password", [None, "", "   "])
def test_collector_needs_a_password_or_a_stored_key(collector, password):
    body = {"host": "kunde.example", "mode": "collector"}
    if password is not None:
        body["password"] = password
    assert connect(collector, **body) == (400, NEED_PW)
    assert meta(collector, "iface") is None


def test_collector_key_and_cursor_rules(collector):
    c = collector
    set_meta(c, remote_tel="77", remote_ev="66")
    # First customer collector: trimmed host, hash of the trimmed password, cursors reset.
    assert connect(c, host="  kunde.example ", mode="collector", password=" geheim ", key="ff" * 32) == (200, OK)
    assert meta(c, "iface") == ('{"host":"kunde.example","port":3671,"mode":"collector","key":"%s"}'
                                % key_of("geheim"))
    assert cursors(c) == ("0", "0")

    # Same collector again (no password: the stored key): the cursors stay.
    set_meta(c, remote_tel="55", remote_ev="44")
    assert connect(c, host="kunde.example", mode="collector") == (200, OK)
    assert cursors(c) == ("55", "44")
    # Another port: reset.
    assert connect(c, host="kunde.example", port=8780, mode="collector") == (200, OK)
    assert cursors(c) == ("0", "0")
    assert meta(c, "iface") == ('{"host":"kunde.example","port":8780,"mode":"collector","key":"%s"}'
                                % key_of("geheim"))
    # Another host needs its own password; with it the cursors are reset.
    set_meta(c, remote_tel="9", remote_ev="9")
    before = meta(c, "iface")
    assert connect(c, host="10.1.1.1", port=8780, mode="collector") == (400, NEED_PW)
    assert meta(c, "iface") == before and cursors(c) == ("9", "9")
    assert connect(c, host="10.1.1.1", port=8780, mode="collector", password="anders") == (200, OK)
    assert cursors(c) == ("0", "0")
    assert key_of("anders") in meta(c, "iface")
    # Interface settings carry no key: after them the password is needed again.
    assert connect(c, host="10.1.1.1", mode="tunnel") == (200, OK)
    assert connect(c, host="10.1.1.1", mode="collector") == (400, NEED_PW)
    # Disconnect forgets everything: the password is needed again, and the cursors reset.
    assert connect(c, host="kunde.example", mode="collector", password="neu") == (200, OK)
    set_meta(c, remote_tel="5", remote_ev="5")
    assert c.post("/api/disconnect").json() == OK
    assert meta(c, "iface") == ""
    assert connect(c, host="kunde.example", mode="collector") == (400, NEED_PW)
    assert connect(c, host="kunde.example", mode="collector", password="neu") == (200, OK)
    assert cursors(c) == ("0", "0")


@pytest.mark.parametrize("stored,body,answer", [
    # The same host keeps its key, whatever the port.
    ('{"host":"kunde.example","port":3671,"mode":"collector","key":"%s"}',
     {"host": " kunde.example ", "port": 8780}, (200, OK)),
    # A key is never carried over to another host, nor taken from settings of another mode.
    ('{"host":"kunde.example","port":3671,"mode":"collector","key":"%s"}',
     {"host": "kunde2.example"}, (400, NEED_PW)),
    ('{"host":"kunde.example","port":3671,"mode":"tunnel","key":"%s"}',
     {"host": "kunde.example"}, (400, NEED_PW)),
    ('{"host":"kunde.example","port":3671,"mode":"collector"}',
     {"host": "kunde.example"}, (400, NEED_PW)),
])
def test_stored_key_serves_only_the_same_collector(collector, stored, body, answer):
    key = key_of("geheim")
    stored = stored % key if "%s" in stored else stored
    set_meta(collector, iface=stored)
    assert connect(collector, mode="collector", **body) == answer
    if answer[0] == 200:
        assert key in meta(collector, "iface")
    else:
        assert meta(collector, "iface") == stored


def test_interface_connect_leaves_the_cursors_alone(collector):
    set_meta(collector, remote_tel="12", remote_ev="34")
    assert connect(collector, host="10.0.0.5") == (200, OK)
    assert cursors(collector) == ("12", "34")


@pytest.mark.parametrize("headers,body,status", [
    ({"Content-Type": "application/json"}, "{not json", 400),
    ({}, '{"host":"10.0.0.5"}', 415),
    ({"Content-Type": "application/json"}, '{"mode":"tunnel"}', 422),
    ({"Content-Type": "application/json"}, '{"host":"10.0.0.5","port":70000}', 422),
    ({"Content-Type": "application/json"}, '{"host":"10.0.0.5","port":-1}', 422),
    ({"Content-Type": "application/json"}, '{"host":"10.0.0.5","mode":5}', 422),
    ({"Content-Type": "application/json"}, '{"host":"10.0.0.5","host":"10.0.0.6"}', 422),
])
def test_malformed_bodies_are_refused_as_plain_text(collector, headers, body, status):
    res = collector.request("POST", "/api/connect", body=body, headers=headers)
    assert res.status == status
    assert res.header("Content-Type").startswith("text/plain")
    assert meta(collector, "iface") is None


def test_disconnect_without_a_connection_stores_empty_settings(collector):
    res = collector.post("/api/disconnect")
    assert (res.status, res.json()) == (200, OK)
    assert meta(collector, "iface") == ""


def test_settings_survive_a_restart_and_disconnect_survives_too(start_collector, tmp_path, knxd):
    root = tmp_path / "restart"
    c = start_collector(root=root)
    assert connect(c, host="127.0.0.1", mode="tunnel") == (200, OK)
    wait_events(c, lambda ev: [k for k, _ in ev].count("connect") == 1, "connected")
    c.stop()
    again = start_collector(root=root)
    again.wait_log(r"verbinde gespeicherte Schnittstelle 127\.0\.0\.1")
    assert meta(again, "iface") == '{"host":"127.0.0.1","port":3671,"mode":"tunnel"}'
    # The restarted collector records again on its own.
    wait_events(again, lambda ev: [k for k, _ in ev].count("connect") == 2, "connected after the restart")
    assert again.post("/api/disconnect").json() == OK
    again.stop()
    third = start_collector(root=root)
    third.wait_log(r"Oberfläche: http://")
    assert "verbinde gespeicherte Schnittstelle" not in third.output
    assert meta(third, "iface") == ""


def test_ident_is_the_exact_compact_text(start_collector):
    plain = start_collector()
    res = plain.get("/api/ident?x=1")
    assert res.status == 200
    assert res.header("Content-Type") == "application/json"
    v = version()
    assert res.text == '{"product":"busvane-collector","service":false,"token":"","version":"%s"}' % v

    started = start_collector(env={"BV_TOKEN": "18c2f0a1b2c3d4e5f", "XPC_SERVICE_NAME": "de.busvane.collector"})
    assert started.get("/api/ident").text == (
        '{"product":"busvane-collector","service":true,"token":"18c2f0a1b2c3d4e5f","version":"%s"}' % v)

    odd = start_collector(env={"BV_TOKEN": 'a"b\\c'})
    assert odd.get("/api/ident").text == (
        '{"product":"busvane-collector","service":false,"token":"a\\"b\\\\c","version":"%s"}' % v)


def test_ident_token_that_is_not_utf8_is_empty(start_collector):
    c = start_collector(env={"BV_TOKEN": "ab\udcffcd"})  # the byte 0xff in the environment
    assert '"token":""' in c.get("/api/ident").text


def test_connect_records_a_new_connect_replaces_and_disconnect_stops(collector, knxd):
    c = collector
    assert connect(c, host="127.0.0.1", mode="busmon") == (200, OK)
    wait_events(c, lambda ev: [k for k, _ in ev] == ["connect"], "busmonitor connected")
    knxd.group_write("1/1/1", 1)
    wait_events(c, lambda _: any(r["d"] == "1/1/1" for r in c.get("/api/telegrams").json()["rows"]),
                "telegram recorded")

    # The second connect ends the first connection before the new one starts.
    assert connect(c, host="127.0.0.1", mode="tunnel") == (200, OK)
    ev = wait_events(c, lambda ev: ev if len(ev) >= 3 else None, "link layer connected")
    assert [k for k, _ in ev] == ["connect", "disconnect", "connect"], ev
    assert "(Busmonitor)" in ev[0][1] and "(Link-Layer)" in ev[2][1]
    knxd.group_write("1/1/2", 2)
    wait_events(c, lambda _: any(r["d"] == "1/1/2" for r in c.get("/api/telegrams").json()["rows"]),
                "telegram recorded over the link layer")

    assert c.post("/api/disconnect").json() == OK
    ev = wait_events(c, lambda ev: ev if len(ev) >= 4 else None, "disconnected")
    assert ev[3] == ("disconnect", "Verbindung zu 127.0.0.1 beendet")
    assert meta(c, "iface") == ""
