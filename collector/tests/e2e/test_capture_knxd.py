"""The capture client of the real collector against knxd: busmonitor and link-layer tunnels,
the routing listener, knxd restarts and server-side disconnects."""

from __future__ import annotations

import re
import time

import pytest

from bvtest import frames as F
from bvtest import knxclient
from bvtest import plantdb as db
from bvtest.collector import wait_until
from bvtest.knxclient import TunnelClient
from bvtest.knxd import MONITOR_PROBE

KIND_IND, KIND_BUSMON = 1, 2
READ, RESPONSE, WRITE = 0, 1, 2

# (injection, group address, APCI class, 6-bit value, data bytes)
INJECTED = [
    ("write", "1/2/3", WRITE, 1, None),
    ("write", "1/2/4", WRITE, None, b"\x0c\x1a"),
    ("response", "1/2/5", RESPONSE, 3, None),
    ("read", "1/2/6", READ, None, None),
]


def inject(knxd):
    for how, ga, _, small, data in INJECTED:
        if how == "read":
            knxd.group_read(ga)
        elif how == "response":
            knxd.group_response(ga, small)
        else:
            knxd.group_write(ga, data if data is not None else small)


def monitored(mon, n):
    """(src, dst, hops) of the bus monitor's lines for the injected addresses."""
    out = {}
    for _, ga, *_ in INJECTED[:n]:
        m = mon.wait(rf"from (\d+\.\d+\.\d+) to {re.escape(ga)} hops: (\d+)")
        out[F.ga(ga)] = (F.pa(m.group(1)), int(m.group(2)))
    return out


def injected_rows(path):
    """The stored telegrams other than the bus monitor's probes (it may probe more than once on a
    busy machine), once there are as many as were injected."""
    def enough():
        rows = [r for r in db.telegrams(path) if r.dst != F.ga(MONITOR_PROBE)]
        return rows if len(rows) >= len(INJECTED) else None
    return wait_until(enough, 15, what=f"{len(INJECTED)} injected telegrams in {path}")


def collector_with(start_collector, tmp_path, host="127.0.0.1", port=3671, mode="busmon", name="c"):
    root = tmp_path / name
    db.store_iface(root / "data" / "collector.db", host, port, mode)
    return start_collector(root=root)


def check_rows(rows, bus, kind, routed):
    """`routed`: knxd passes the telegram on as a router (link-layer tunnel, routing), which
    takes one off the hop count; the busmonitor sees the bus frame itself."""
    by_dst = {r.dst: r for r in rows}
    for _, ga, apci, small, data in INJECTED:
        r = by_dst[F.ga(ga)]
        src, hops = bus[r.dst]
        assert (r.kind, r.grp, r.apci, r.small, r.data or None) == (kind, 1, apci, small, data), ga
        assert (r.src, r.hop) == (src, hops - routed), ga


@pytest.mark.parametrize("mode, layer_text, kind, routed", [("busmon", "Busmonitor", KIND_BUSMON, 0),
                                                             ("tunnel", "Link-Layer", KIND_IND, 1)])
def test_tunnel_stores_injected_telegrams(knxd, start_collector, tmp_path, mode, layer_text, kind, routed):
    c = collector_with(start_collector, tmp_path, mode=mode)
    text, = db.wait_event(c.db, "connect")
    assert re.fullmatch(rf"Verbunden mit 127\.0\.0\.1:3671 \({layer_text}\) · Tunneladresse 0\.0\.\d", text)
    with knxd.monitor() as mon:
        inject(knxd)
        bus = monitored(mon, len(INJECTED))
    rows = injected_rows(c.db)
    assert len(rows) == len(INJECTED)
    check_rows(rows, bus, kind, routed)


def test_routing_listener_stores_routing_indications(knxd, start_collector, tmp_path):
    c = collector_with(start_collector, tmp_path, mode="routing")
    assert db.wait_event(c.db, "connect") == ["Routing: höre auf 224.0.23.12:3671 (Netzwerkkarte 127.0.0.1)"]
    c.wait_log(r"Routing: Multicast 224\.0\.23\.12:3671 über 127\.0\.0\.1")
    with knxd.monitor() as mon:
        inject(knxd)
        bus = monitored(mon, len(INJECTED))
    rows = injected_rows(c.db)
    assert len(rows) == len(INJECTED)
    check_rows(rows, bus, KIND_IND, 1)


def test_knxd_keeps_its_unicast_while_the_routing_listener_runs(knxd, start_collector, tmp_path):
    """The listener shares port 3671 with knxd but is bound to the group address, so every
    request sent to knxd's own address still reaches knxd."""
    c = collector_with(start_collector, tmp_path, mode="routing")
    db.wait_event(c.db, "connect")
    for _ in range(20):
        assert knxclient.describe("127.0.0.1", timeout=1) is not None
    with TunnelClient() as t:
        assert t.connect(F.LAYER_LINK).status == 0
        for _ in range(5):
            assert t.heartbeat() == 0
        knxd.group_write("1/2/7", 1)
        assert t.recv_ldata(want=lambda ld: ld.dst == F.ga("1/2/7")).small == 1
    assert [r.dst for r in db.wait_telegrams(c.db, 1)] == [F.ga("1/2/7")]


def test_server_side_disconnect_is_recorded_and_recovered(start_knxd, start_collector, tmp_path):
    """knxd drops a client that sends no heartbeat for 2 s; the collector's first heartbeat
    comes after 60 s, so knxd disconnects it and it connects again."""
    knxd = start_knxd(heartbeat_timeout=2)
    c = collector_with(start_collector, tmp_path, mode="tunnel")
    db.wait_event(c.db, "disconnect", "127.0.0.1 – Schnittstelle hat die Verbindung getrennt")
    db.wait_event(c.db, "connect", nth=2)
    c.wait_log(r"Verbindung 127\.0\.0\.1: Schnittstelle hat die Verbindung getrennt")
    # Between the drops the connection records: some of a few tries land in one.
    for _ in range(10):
        knxd.group_write("1/2/8", 1)
        if db.count(c.db):
            break
        time.sleep(0.5)
    assert {r.dst for r in db.wait_telegrams(c.db, 1)} == {F.ga("1/2/8")}


def test_knxd_restart_is_survived(knxd, start_collector, tmp_path):
    """knxd restarted without a word to its clients: the collector learns it from the next
    heartbeat (60 s after connecting), records the gap as events and records again."""
    c = collector_with(start_collector, tmp_path, mode="tunnel")
    db.wait_event(c.db, "connect")
    knxd.group_write("1/2/3", 1)
    db.wait_telegrams(c.db, 1)
    knxd.restart()
    knxd.group_write("1/2/3", 2)  # nobody listens to the old channel: lost
    db.wait_event(c.db, "disconnect", "127.0.0.1 – Verbindung von der Schnittstelle beendet: "
                                      "Verbindungskanal unbekannt", timeout=90)
    db.wait_event(c.db, "connect", nth=2, timeout=20)
    knxd.group_write("1/2/3", 3)
    rows = db.wait_telegrams(c.db, 2)
    assert [r.small for r in rows] == [1, 3]
    assert [k for k, _ in db.events(c.db)] == ["connect", "disconnect", "connect"]
