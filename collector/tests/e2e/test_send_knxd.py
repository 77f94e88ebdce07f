"""Group telegram sending against knxd: the telegram reaches the bus, is confirmed, logged with
the peer's address, noted as an event and recorded by the plant's running capture tunnel."""

from __future__ import annotations

import re
from concurrent.futures import ThreadPoolExecutor

import pytest

from bvtest import frames as F
from bvtest import plantdb as db
from bvtest.collector import wait_until

GA = "1/2/3"
READ, RESPONSE, WRITE = 0, 1, 2


def capturing(start_collector, tmp_path, mode="tunnel"):
    """A collector whose plant records from knxd and may send."""
    root = tmp_path / "c"
    db.store_iface(root / "data" / "collector.db", "127.0.0.1", 3671, mode)
    c = start_collector(root=root)
    db.wait_event(c.db, "connect")
    assert c.post("/api/send-config", {"enabled": True}).status == 200
    return c


def send(c, **body):
    r = c.post("/api/send", {"ga": GA, **body})
    assert r.status == 200, r
    return r.json()


def recorded(c, apci, src=None, n=1):
    def hits():
        rows = [r for r in db.telegrams(c.db) if r.dst == F.ga(GA) and r.apci == apci
                and (src is None or r.src == src)]
        return rows if len(rows) >= n else None
    return wait_until(hits, 15, what=f"telegram to {GA} with APCI {apci}")


@pytest.mark.parametrize("mode", ["tunnel", "busmon"])
def test_group_write_is_confirmed_logged_noted_and_recorded(knxd, start_collector, tmp_path, mode):
    c = capturing(start_collector, tmp_path, mode)
    with knxd.monitor() as mon:
        r = send(c, kind="write", small=1, label="Licht")
        assert (r["ok"], r["confirmed"], r["error"]) == (True, True, None)
        assert re.fullmatch(r"0\.0\.\d", r["tunnel_pa"])
        mon.wait(rf"from {re.escape(r['tunnel_pa'])} to {GA} ")

    row, = c.get("/api/sent").json()["sent"]
    assert (row["ga"], row["kind"], row["data"], row["ok"], row["confirmed"], row["tunnel_pa"], row["client"]) == (
        GA, "write", "0x01", True, True, r["tunnel_pa"], "127.0.0.1")
    assert db.wait_event(c.db, "send", "Gesendet an") == ["Gesendet an 1/2/3 Licht von 127.0.0.1"]

    t, = recorded(c, WRITE, src=F.pa(r["tunnel_pa"]))
    assert (t.grp, t.small) == (1, 1)


def test_group_read_goes_out_and_its_response_is_recorded(knxd, start_collector, tmp_path):
    c = capturing(start_collector, tmp_path)
    with knxd.monitor() as mon:
        r = send(c, kind="read")
        assert (r["ok"], r["confirmed"]) == (True, True)
        mon.wait(rf"from {re.escape(r['tunnel_pa'])} to {GA} .*Read")
        knxd.group_response(GA, 7)  # the device that owns the address answers
        mon.wait(rf"to {GA} .*Response")
    recorded(c, READ, src=F.pa(r["tunnel_pa"]))
    response, = recorded(c, RESPONSE)
    assert response.small == 7
    assert c.get("/api/sent").json()["sent"][0]["data"] == ""
    assert db.wait_event(c.db, "send", "Leseanfrage") == ["Leseanfrage an 1/2/3  von 127.0.0.1"]


def test_concurrent_sends_open_tunnels_of_their_own(knxd, start_collector, tmp_path):
    c = capturing(start_collector, tmp_path)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda n: send(c, kind="write", hex=f"{n:02x}"), range(4)))
    assert all(r["confirmed"] for r in results), results
    assert len({r["tunnel_pa"] for r in results}) == 4  # four tunnels at once
    got = {bytes(t.data) for t in recorded(c, WRITE, n=4)}
    assert got == {bytes([n]) for n in range(4)}


def test_interface_without_a_free_tunnel_refuses_the_send(start_knxd, start_collector, tmp_path):
    start_knxd(client_addrs="0.0.2:1")  # the capture tunnel takes the only address
    c = capturing(start_collector, tmp_path)
    r = send(c, kind="write", small=1)
    assert (r["ok"], r["confirmed"], r["tunnel_pa"]) == (False, False, "")
    assert re.fullmatch(r"Sende-Tunnel abgelehnt: .+ – evtl\. sind alle Tunnel der Schnittstelle belegt", r["error"])
    assert db.wait_event(c.db, "send", "fehlgeschlagen") == ["Gesendet an 1/2/3  von 127.0.0.1 – fehlgeschlagen"]
