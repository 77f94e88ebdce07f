"""Recording from a customer's collector: the office collector pulls the customer's recording
through its sync endpoint. Real peers: two collectors (the customer's with a password, reached at
10.44.0.1 so its guard checks the cookie) and knxd as the customer's interface."""

import time

from bvtest import plantdb
from bvtest import remotepair as rp
from bvtest.collector import wait_until

T0 = 1_700_000_000_000_000


def same_rows(office, customer, timeout=60):
    want = rp.rows(customer.db)
    try:
        wait_until(lambda: len(rp.rows(office.db)) >= len(want), timeout, interval=0.2, what="the copy")
    except TimeoutError as e:
        raise TimeoutError(f"{e}: {len(rp.rows(office.db))} of {len(want)}") from None
    assert rp.rows(office.db) == want
    return want


def own_events(office, kind):
    return [t for k, t in plantdb.events(office.db) if k == kind and not t.startswith("Kunden-Collector: ")]


def test_copies_the_customers_recording(start_collector, knxd):
    customer = rp.start_customer(start_collector)
    assert customer.post("/api/connect", {"host": "127.0.0.1", "port": 3671, "mode": "busmon"}).status == 200
    rp.wait_state(customer, "connected")
    office = start_collector()
    rp.connect_office(office, customer.port)
    s = rp.wait_state(office, "connected")
    version = customer.get("/api/status").json()["version"]
    assert s["layer"] == "collector" and s["mode"] == "collector" and s["host"] == rp.CUSTOMER_IP
    assert s["message"] == f"Kunden-Collector {version}: zeichnet auf"
    for i in range(12):
        knxd.group_write("1/2/3", i % 2)
        knxd.group_write("3/4/5", bytes([i, 0x10]))
    plantdb.wait_telegrams(customer.db, 24)
    rows = same_rows(office, customer)
    assert len(rows) >= 24
    # The customer's connect event, copied with its own time; one connect of the office's own.
    copied = [t for k, t in plantdb.events(office.db) if t.startswith("Kunden-Collector: ")]
    assert copied and copied[0].startswith("Kunden-Collector: Verbunden mit 127.0.0.1:3671")
    assert own_events(office, "connect") == [f"Kunden-Collector http://{rp.CUSTOMER_IP}:{customer.port} verbunden"]
    assert rp.status(office)["received"] == len(rows)
    # The customer loses its interface: the office says so.
    assert customer.post("/api/disconnect").status == 200
    rp.wait_state(office, "connected", message_part="ist keine KNX-Schnittstelle verbunden")
    plantdb.wait_event(office.db, "disconnect", "Kunden-Collector: Verbindung zu 127.0.0.1 beendet")
    assert not own_events(office, "disconnect")


def test_office_killed_during_catch_up(start_collector):
    customer = rp.start_customer(start_collector)
    root = customer.root
    customer.stop()
    rp.put_telegrams(customer.db, 200_000, T0)
    customer = rp.start_customer(start_collector, root=root)
    office = start_collector()
    rp.connect_office(office, customer.port)
    wait_until(lambda: plantdb.count(office.db) >= 20_000, 60, interval=0.02, what="part of the backlog")
    office.proc.kill()
    office.wait_exit()
    assert plantdb.count(office.db) < 200_000, "caught up before the kill: the test shows nothing"
    office = start_collector(root=office.root)
    want = same_rows(office, customer, timeout=120)
    assert len(want) == 200_000


def test_customer_killed_and_back(start_collector):
    customer = rp.start_customer(start_collector)
    rp.put_telegrams(customer.db, 1000, T0)
    office = start_collector()
    rp.connect_office(office, customer.port)
    same_rows(office, customer)
    port, root = customer.port, customer.root
    customer.proc.kill()
    customer.wait_exit()
    s = rp.wait_state(office, "retrying", timeout=30)
    assert s["message"] == "Kunden-Collector nicht erreichbar – VPN verbunden? · neuer Versuch in 10 s"
    base = f"http://{rp.CUSTOMER_IP}:{port}"
    plantdb.wait_event(office.db, "disconnect", "nicht erreichbar")
    assert own_events(office, "disconnect") == [f"Kunden-Collector {base} – nicht erreichbar – VPN verbunden?"]
    # What the customer stored meanwhile comes along once it is back.
    rp.put_telegrams(customer.db, 500, T0 + 10**9, dst=0x0A04)
    customer = rp.start_customer(start_collector, root=root, port=port)
    rp.wait_state(office, "connected", timeout=40)
    rows = same_rows(office, customer)
    assert len(rows) == 1500
    assert own_events(office, "connect") == [f"Kunden-Collector {base} verbunden"] * 2
    assert len(own_events(office, "disconnect")) == 1


def test_reset_on_the_customer_starts_the_copy_again(start_collector, knxd):
    customer = rp.start_customer(start_collector)
    assert customer.post("/api/connect", {"host": "127.0.0.1", "port": 3671, "mode": "busmon"}).status == 200
    rp.wait_state(customer, "connected")
    office = start_collector()
    rp.connect_office(office, customer.port)
    for i in range(5):
        knxd.group_write("1/1/1", bytes([i]))
    plantdb.wait_telegrams(customer.db, 5)
    before = same_rows(office, customer)
    assert customer.post("/api/reset-plant").status == 200
    assert customer.post("/api/connect", {"host": "127.0.0.1", "port": 3671, "mode": "busmon"}).status == 200
    rp.wait_state(customer, "connected")
    for i in range(3):
        knxd.group_write("2/2/2", bytes([0x40 + i]))
    after = plantdb.wait_telegrams(customer.db, 3)
    plantdb.wait_event(office.db, "info", "Kunden-Collector hat neu begonnen – Aufzeichnung wird neu übernommen")
    fresh = rp.rows(customer.db)
    wait_until(lambda: rp.rows(office.db)[len(before):] == fresh, 30, interval=0.2, what="the new recording")
    assert rp.rows(office.db)[:len(before)] == before
    assert len(after) >= 3
