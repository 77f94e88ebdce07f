"""POST /api/remote-iface: configuration requests forwarded to the customer's collector of a plant
that records from one. A real customer's collector (with a password, reached at 10.44.0.1) for
what it does with them; a scripted one for exactly what arrives and for answers the real one
never gives."""

import json

import pytest

from bvtest import remotepair as rp
from bvtest.collector import wait_until

NOT_REMOTE = "Diese Anlage holt ihre Daten nicht von einem Collector beim Kunden."


def meta(db, key):
    import sqlite3
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
    try:
        row = con.execute("SELECT value FROM meta WHERE key=?", (key,)).fetchone()
        return row[0] if row else None
    finally:
        con.close()


@pytest.fixture
def pair(start_collector):
    customer = rp.start_customer(start_collector)
    office = start_collector()
    rp.connect_office(office, customer.port)
    return customer, office


def forward(office, **body):
    return office.post("/api/remote-iface", body)


def test_actions_act_on_the_real_customer(pair):
    customer, office = pair
    st = forward(office, action="status")
    assert st.status == 200, st
    doc = st.json()
    assert sorted(doc) == ["connection", "iface", "lan", "version"]
    assert doc["version"] == customer.get("/api/status").json()["version"]
    assert doc["connection"]["state"] == "idle"

    r = forward(office, action="connect", iface={"host": "127.0.0.1", "port": 3671, "mode": "tunnel", "key": "ff" * 32})
    assert (r.status, r.json()) == (200, {"ok": True})
    assert json.loads(meta(customer.db, "iface")) == {"host": "127.0.0.1", "port": 3671, "mode": "tunnel"}
    assert forward(office, action="status").json()["iface"]["mode"] == "tunnel"

    r = forward(office, action="disconnect")
    assert (r.status, r.json()) == (200, {"ok": True})
    assert meta(customer.db, "iface") == ""

    # The self-update actions answer what the customer answers itself.
    direct = customer.get("/api/self-update", headers={"Cookie": rp.cookie(rp.PASSWORD)})
    via = forward(office, action="update-status")
    assert (via.status, via.body) == (direct.status, direct.body)


def test_requests_as_they_arrive(start_collector):
    fake = rp.FakeCollector(answers={"/api/status": (200, '{"connection":{"state":"connected"},"extra":1}'),
                                     "/api/search": (200, '{"devices":[]}'),
                                     "/api/connect": (403, '{"error":"Nur am Rechner des Collectors selbst möglich"}'),
                                     "/api/disconnect": (200, "kein json"),
                                     "/api/self-update": (200, '{"ok":true}')})
    try:
        office = start_collector()
        rp.connect_office(office, fake.port, password="x", host=fake.host)
        cookie = rp.cookie("x")
        cases = [
            # body sent, (method, target, body arriving), (status, answer)
            ({"action": "status"}, ("GET", "/api/status", b""),
             (200, {"connection": {"state": "connected"}, "iface": None, "lan": None, "version": None})),
            ({"action": "search", "nets": "192.168.5; x/24,10.1.2"}, ("GET", "/api/search?nets=192.168.5/24,10.1.2", b""),
             (200, {"devices": []})),
            ({"action": "search"}, ("GET", "/api/search?nets=", b""), (200, {"devices": []})),
            ({"action": "connect", "iface": {"host": "10.0.0.9", "port": 3671, "mode": "tunnel", "key": "abc"}},
             ("POST", "/api/connect", b'{"host":"10.0.0.9","port":3671,"mode":"tunnel"}'),
             (403, {"error": "Nur am Rechner des Collectors selbst möglich"})),
            ({"action": "disconnect"}, ("POST", "/api/disconnect", b"{}"), (200, {"error": "HTTP 200"})),
            ({"action": "update-status"}, ("GET", "/api/self-update", b""), (200, {"ok": True})),
            ({"action": "update-now"}, ("POST", "/api/self-update", b'{"action":"now"}'), (200, {"ok": True})),
            ({"action": "update-auto"}, ("POST", "/api/self-update", b'{"action":"auto","auto":true}'), (200, {"ok": True})),
            ({"action": "update-auto", "auto": False}, ("POST", "/api/self-update", b'{"action":"auto","auto":false}'),
             (200, {"ok": True})),
        ]
        for body, (method, target, sent), (status, answer) in cases:
            fake.requests.clear()
            r = office.post("/api/remote-iface", body)
            assert (r.status, r.json()) == (status, answer), body
            forwarded = [q for q in fake.requests if not q[1].startswith("/api/sync")]
            assert len(forwarded) == 1, body
            m, t, headers, b = forwarded[0]
            assert (m, t, b) == (method, target, sent), body
            assert headers["cookie"] == cookie
            assert ("content-type" in headers) == bool(sent), body
            if sent:
                assert headers["content-type"] == "application/json"
        # The customer's JSON error passes byte for byte.
        fake.requests.clear()
        r = office.post("/api/remote-iface", {"action": "connect", "iface": {"host": "10.0.0.9"}})
        assert r.body == '{"error":"Nur am Rechner des Collectors selbst möglich"}'.encode()
        # Refused before anything is sent.
        fake.requests.clear()
        for body, answer in [({"action": "reboot"}, (400, {"error": "Unbekannte Aktion"})),
                             ({"action": "connect"}, (400, {"error": "Schnittstelle fehlt"})),
                             ({"action": "connect", "iface": None}, (400, {"error": "Schnittstelle fehlt"})),
                             ({"action": "connect", "iface": {"host": "10.0.0.9", "mode": "collector"}},
                              (400, {"error": "Ungültige IP-Adresse"}))]:
            r = office.post("/api/remote-iface", body)
            assert (r.status, r.json()) == answer, body
        assert not [q for q in fake.requests if not q[1].startswith("/api/sync")]
        r = office.post("/api/remote-iface", {"nets": "x"})
        assert r.status in (400, 422) and r.header("Content-Type").startswith("text/plain")
    finally:
        fake.close()


def test_unreachable_and_refused(start_collector):
    office = start_collector()
    # Not a customer-collector plant.
    r = forward(office, action="status")
    assert (r.status, r.json()) == (400, {"error": NOT_REMOTE})
    assert office.post("/api/connect", {"host": "127.0.0.1", "port": 3671, "mode": "busmon"}).status == 200
    r = forward(office, action="status")
    assert (r.status, r.json()) == (400, {"error": NOT_REMOTE})
    # Nobody listens: 502 with the error object, for "status" too (not four empty members).
    rp.connect_office(office, 9, password="x", host="127.0.0.1")
    for action in ("status", "disconnect"):
        r = forward(office, action=action)
        assert r.status == 502, r
        doc = r.json()
        assert list(doc) == ["error"]
        assert doc["error"].startswith("Kunden-Collector nicht erreichbar – VPN verbunden? (")


def test_wrong_password_is_refused(start_collector):
    customer = rp.start_customer(start_collector)
    office = start_collector()
    rp.connect_office(office, customer.port, password="falsch")
    r = forward(office, action="status")
    assert r.status == 401
    assert r.json()["error"]  # the customer's own login answer
    s = rp.wait_state(office, "error")
    assert s["message"] == "Kennwort für den Kunden-Collector stimmt nicht"
    assert s["layer"] == "" and s["mode"] == "collector"
    from bvtest import plantdb
    assert not [e for e in plantdb.events(office.db) if e[0] in ("connect", "disconnect")]
