"""The capture client of the real collector against the scriptable fake KNXnet/IP peer: what a
well-behaved server never does (refused busmonitor, repeated and foreign frames, single-byte bus
acknowledgements, a separate data endpoint, routing warnings, malformed datagrams)."""

from __future__ import annotations

import re
import socket

import pytest

from bvtest import frames as F
from bvtest import knxclient, netns
from bvtest import plantdb as db
from bvtest.collector import wait_until

PEER = "127.0.0.2"
GA = F.ga("1/2/3")
LOST = "Routing: {} Telegramme verloren (IP-Router überlastet)"
BUSY = "Routing: ein IP-Router meldet „ausgelastet“ (Routing Busy)"


@pytest.fixture
def start(start_collector, tmp_path):
    """start(mode="busmon", host=PEER, port=3671) -> a collector whose plant records from the host."""
    def go(mode="busmon", host=PEER, port=3671):
        root = tmp_path / f"c-{mode}"
        db.store_iface(root / "data" / "collector.db", host, port, mode)
        return start_collector(root=root)
    return go


def connected(peer, c, nth=1):
    db.wait_event(c.db, "connect", nth=nth)
    return peer


def test_refused_busmonitor_falls_back_to_link_layer(fake_peer, start):
    fake_peer.refuse_layers[F.LAYER_BUSMON] = F.E_TUNNELLING_LAYER
    c = start("busmon")
    assert db.wait_event(c.db, "info") == [
        f"{PEER}: Busmonitor nicht unterstützt (Tunnel-Schicht nicht unterstützt), verwende Link-Layer-Tunnel"]
    assert db.wait_event(c.db, "connect") == [f"Verbunden mit {PEER}:3671 (Link-Layer) · Tunneladresse 1.1.250"]
    reqs = fake_peer.received(F.CONNECT_REQUEST)
    assert [F.parse_connect_request(r.body).layer for r in reqs] == [F.LAYER_BUSMON, F.LAYER_LINK]
    assert reqs[0].src == reqs[1].src
    fake_peer.send_group_write("1/2/3", 1)
    row, = db.wait_telegrams(c.db, 1)
    assert (row.kind, row.dst, row.small) == (1, GA, 1)


def test_repeated_sequence_is_acknowledged_and_dropped_foreign_channel_ignored(fake_peer, start):
    c = start("tunnel")
    connected(fake_peer, c)
    fake_peer.send_group_write("1/2/3", 1, seq=0)
    fake_peer.send_group_write("1/2/3", 1, seq=0)   # repetition
    fake_peer.send_group_write("1/2/3", 2, seq=5)   # a jump is taken
    fake_peer.send_tunnelling(F.group_write_ind(0x1101, GA, 3), seq=6, channel=99)
    fake_peer.send_group_write("1/2/3", 4, seq=7)
    fake_peer.wait_ack(7)
    assert [(a.channel, a.seq, a.status) for a in fake_peer.acks] == [(7, 0, 0), (7, 0, 0), (7, 5, 0), (7, 7, 0)]
    rows = db.wait_telegrams(c.db, 3)
    assert [r.small for r in rows] == [1, 2, 4]


def test_single_byte_bus_acknowledgements_are_counted(fake_peer, start):
    c = start("busmon")
    connected(fake_peer, c)
    for b in (F.ACK, F.ACK, F.NAK, F.BUSY):
        fake_peer.send_bus_ack(b)
    fake_peer.send_tunnelling(F.busmon_frame(0x1105, GA, F.group_write_tpdu(1)))
    row, = db.wait_telegrams(c.db, 1)
    assert (row.kind, row.src, row.dst, row.small) == (2, 0x1105, GA, 1)
    assert db.acks(c.db) == (2, 1, 1)
    assert fake_peer.unacked() == []


def test_confirmations_through_the_tunnel_are_not_recorded(fake_peer, start):
    c = start("tunnel")
    connected(fake_peer, c)
    fake_peer.send_tunnelling(F.ldata_con(F.group_request(GA, 1), 0x11FA))
    fake_peer.send_group_write("1/2/3", 2)
    row, = db.wait_telegrams(c.db, 1)
    assert row.small == 2
    assert fake_peer.unacked() == []


def test_separate_data_endpoint_is_used(start_fake_peer, start):
    peer = start_fake_peer(data_port=0)
    assert peer.data != peer.control
    c = start("tunnel")
    connected(peer, c)
    seq = peer.send_group_write("1/2/3", 1)
    assert peer.wait_ack(seq).status == 0
    assert {r.via for r in peer.received(F.TUNNELLING_ACK)} == {"data"}
    assert db.wait_telegrams(c.db, 1)[0].small == 1


def test_malformed_datagrams_are_ignored(fake_peer, start):
    c = start("tunnel")
    connected(fake_peer, c)
    for junk in (b"", b"\x06", b"\x06\x10\x04", b"garbage-garbage",
                 F.frame(F.TUNNELLING_REQUEST)[:-1] + b"\xff",            # total length lies
                 F.frame(F.TUNNELLING_REQUEST, b"\x04\x07\x00"),          # too short for its header
                 F.tunnelling_request(7, 3, b"\x29\x00\xbc"),             # cEMI cut short
                 F.frame(F.DISCONNECT_REQUEST),                          # no channel
                 F.frame(F.CONNECTIONSTATE_RESPONSE, b"\x07"),
                 bytes(2000)):
        fake_peer.send(junk, via="data")
    fake_peer.send_group_write("1/2/3", 1, seq=4)
    fake_peer.wait_ack(4)
    assert db.wait_telegrams(c.db, 1)[0].small == 1
    assert c.running()
    assert [k for k, _ in db.events(c.db)] == ["connect"]


def test_routing_warnings_and_malformed_multicast(fake_peer, start):
    c = start("routing", host="127.0.0.1")
    db.wait_event(c.db, "connect")
    for frame in (F.routing_lost_message(3), F.routing_lost_message(9, body_len=2), F.routing_busy(),
                  b"\x06\x10\x05\x30\x00\x40", F.routing_indication(b"\x29"), b"junk"):
        fake_peer.send_multicast(frame)
    fake_peer.send_multicast(F.routing_indication(F.group_write_ind(0x1101, GA, 5)))
    fake_peer.send_multicast(F.routing_indication(F.busmon_ack(F.NAK)))
    assert db.wait_telegrams(c.db, 1)[0].small == 5
    # The second lost message (too short to name a count) is held within the first one's minute.
    assert db.wait_event(c.db, "info", nth=2) == [LOST.format(3), BUSY]
    wait_until(lambda: db.acks(c.db) == (0, 1, 0), what="the NAK counted")
    assert c.running()


def test_router_warning_floods_give_one_event_per_kind_and_the_lost_counts_summed(fake_peer, start):
    c = start("routing", host="127.0.0.1")
    db.wait_event(c.db, "connect")
    counts = [1 + i % 7 for i in range(500)]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with sock:
        for n in counts:
            knxclient.multicast_send(F.routing_lost_message(n), sock=sock)
            knxclient.multicast_send(F.routing_busy(), sock=sock)
        knxclient.multicast_send(F.routing_indication(F.group_write_ind(0x1101, GA, 5)), sock=sock)
    db.wait_telegrams(c.db, 1)  # read after every warning before it
    assert [t for _, t in db.events(c.db, "info")] == [LOST.format(counts[0]), BUSY]
    assert db.acks(c.db) == (0, 0, 0)

    # The held lost counts go out, summed, when the connection ends.
    assert c.post("/api/disconnect").json() == {"ok": True}
    db.wait_event(c.db, "disconnect")
    assert [t for _, t in db.events(c.db, "info")] == [
        LOST.format(counts[0]), BUSY, LOST.format(sum(counts[1:]))]
    assert [k for k, _ in db.events(c.db)] == ["connect", "info", "info", "info", "disconnect"]


def test_tunnel_socket_asks_for_the_receive_buffer_of_the_routing_socket(fake_peer, start):
    c = start("tunnel")
    connected(fake_peer, c)
    host, port = fake_peer.client_control
    # What the system grants a socket that asks for 4 MiB, as the routing listener does.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        granted = probe.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
    out = netns.run("ss", "-u", "-a", "-n", "-m", "-p").stdout
    m = re.search(rf"\s{re.escape(host)}:{port}\s.*?pid={c.proc.pid},.*?\n\s*skmem:\(r\d+,rb(\d+),", out, re.S)
    assert m, out
    assert int(m.group(1)) == granted


def test_connect_switch_and_disconnect_through_the_api(fake_peer, start_fake_peer, start_collector):
    other = start_fake_peer("127.0.0.3")
    c = start_collector()
    assert c.post("/api/connect", {"host": PEER, "mode": "tunnel"}).json() == {"ok": True}
    db.wait_event(c.db, "connect", f"{PEER}:3671 (Link-Layer)")
    fake_peer.send_group_write("1/2/3", 1)
    db.wait_telegrams(c.db, 1)

    # A new connection stops the old one first: its tunnel is closed at the interface.
    assert c.post("/api/connect", {"host": "127.0.0.3", "mode": "busmon"}).json() == {"ok": True}
    fake_peer.wait(F.DISCONNECT_REQUEST)
    db.wait_event(c.db, "connect", "127.0.0.3:3671 (Busmonitor)")
    other.send_group_write("1/2/4", 2)
    assert [r.small for r in db.wait_telegrams(c.db, 2)] == [1, 2]

    assert c.post("/api/disconnect").json() == {"ok": True}
    other.wait(F.DISCONNECT_REQUEST)
    assert db.wait_event(c.db, "disconnect", nth=2) == [
        f"Verbindung zu {PEER} beendet", "Verbindung zu 127.0.0.3 beendet"]


@pytest.mark.parametrize("host, port", [("224.0.23.12", 3671), ("knx-router.local", 0), ("0.0.0.0", 3671)])
def test_routing_listener_without_a_unicast_host_uses_the_groups_route(fake_peer, start, host, port):
    c = start("routing", host=host, port=port)
    assert db.wait_event(c.db, "connect") == ["Routing: höre auf 224.0.23.12:3671 (Netzwerkkarte 127.0.0.1)"]
    fake_peer.send_multicast(F.routing_indication(F.group_write_ind(0x1101, GA, 1)))
    assert db.wait_telegrams(c.db, 1)[0].small == 1
