"""Interface discovery: knxd found on loopback and in a second namespace behind a veth, an
interface behind address translation, and the networks searched."""

from __future__ import annotations

import pytest

from bvtest import frames as F
from bvtest import knxclient
from bvtest.knxd import Knxd

BUILTIN = ["192.168.178.x", "192.168.0.x", "192.168.1.x", "192.168.2.x", "192.168.10.x",
           "10.0.0.x", "10.0.1.x", "172.16.0.x"]


class PeerKnxd(Knxd):
    """knxd inside the peer namespace of a `netns.Peer`."""

    def __init__(self, peer, **kw):
        super().__init__(**kw)
        self.peer = peer
        self.args = peer._cmd(self.args)

    def describe(self, host=None, port=F.KNX_PORT, timeout=2):
        return knxclient.describe(host or self.peer.peer_ip, port, local=self.peer.local_ip, timeout=timeout)


def search(c, query=""):
    r = c.get("/api/search" + query)
    assert r.status == 200, r
    j = r.json()
    assert list(j) == ["blocked", "devices", "networks"]
    return j


def expected(info: F.DeviceInfo, host: str) -> dict:
    """The device as the collector should list it, from the bench's own reading of the answer."""
    return {"host": host, "mac": ":".join(f"{b:02X}" for b in info.mac), "medium": "TP", "name": info.name,
            "pa": F.pa_str(info.individual), "port": 3671, "routing": bool(info.families.get(0x05)),
            "serial": info.serial.hex().upper(), "tunnelling": bool(info.families.get(0x04)),
            "tunnelling_version": info.families.get(0x04, 0)}


def test_finds_knxd_on_loopback(knxd, collector):
    j = search(collector, "?host=127.0.0.1")
    assert j["blocked"] is False
    assert j["networks"] == BUILTIN  # loopback is never searched as a network
    # knxd gives another serial number in its search answer than in its description; the
    # first answer of a host is the one listed.
    (_, searched), = knxclient.search(timeout=0.7)
    dev, = j["devices"]
    assert dev in (expected(searched, "127.0.0.1"), expected(knxd.describe(), "127.0.0.1"))
    assert dev["name"] == "busvane-test"


def test_finds_knxd_in_a_second_namespace_on_a_second_interface(peer_ns, collector):
    peer = peer_ns()
    knxd = PeerKnxd(peer, name="knxd-peer")
    try:
        knxd.start()
        info = knxd.describe()
        j = search(collector)
    finally:
        knxd.close()
    assert j["networks"] == ["10.77.0.x"] + BUILTIN
    assert j["devices"] == [expected(info, "10.77.0.2")]
    assert (j["devices"][0]["name"], j["devices"][0]["tunnelling"], j["devices"][0]["routing"]) == (
        "knxd-peer", True, True)


def test_interface_behind_nat_is_listed_once_under_its_sender(start_fake_peer, collector):
    peer = start_fake_peer(multicast=True)
    peer.search_endpoint = ("0.0.0.0", 0)
    j = search(collector, "?host=127.0.0.2,knx.local&nets=10.20.30.0/16,10.20.30,1.2")
    assert j["networks"] == BUILTIN + ["10.20.30.x"]
    dev, = j["devices"]
    assert (dev["host"], dev["port"], dev["name"], dev["serial"], dev["mac"], dev["pa"]) == (
        "127.0.0.2", 3671, "fake-knx", "00FA12345678", "02:00:C0:A8:01:14", "1.1.1")

    # One socket asks both ways; each request names the address that faces its destination.
    search_req, = peer.received(F.SEARCH_REQUEST)
    descr_req, = peer.received(F.DESCRIPTION_REQUEST)
    assert search_req.via == "multicast"
    assert F.parse_hpai(search_req.body) == F.parse_hpai(descr_req.body) == search_req.src == descr_req.src
    assert search_req.src[0] == "127.0.0.1"


def test_query_parameter_given_twice_is_refused(collector):
    r = collector.get("/api/search?nets=10.1.1&nets=10.1.2")
    assert r.status == 400
    assert r.header("Content-Type").startswith("text/plain")
