"""The Modbus network scan, inside this file's namespace only: its loopback carries
10.66.0.1/24, with a SunSpec device on 10.66.0.7:502 (unit 126) and a plain one on 10.66.0.12:1502."""

from __future__ import annotations

import concurrent.futures as cf

import pytest

from bvtest import modbus as mb
from bvtest import netns


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    netns.assert_isolated()
    netns.add_lo_addr("10.66.0.1/24")
    d = tmp_path_factory.mktemp("maps")
    sunspec = mb.Server(mb.write_map(d / "sunspec.txt", mb.sunspec_blocks()), "10.66.0.7", 502)
    plain = mb.Server(mb.write_map(d / "plain.txt", mb.unit1_blocks()), "10.66.0.12", 1502)
    yield sunspec, plain
    plain.close()
    sunspec.close()


SUNSPEC = {"base": 40000, "host": "10.66.0.7", "manufacturer": "Busvane Test", "model": "SV-3000", "port": 502,
           "serial": "SN0042", "sunspec": True, "unit": 126, "version": "1.2.3"}
PLAIN = {"host": "10.66.0.12", "port": 1502, "sunspec": False, "unit": 1}


def scan(c, query=""):
    netns.assert_isolated()  # never outside this test's namespace
    r = c.get("/api/modbus/scan" + query)
    assert r.status == 200, r
    j = r.json()
    assert list(j) == ["devices", "networks"]
    return j


def test_finds_both_devices_sorted_by_address(servers, collector):
    j = scan(collector)
    assert j == {"devices": [SUNSPEC, PLAIN], "networks": ["10.66.0.x"]}
    assert list(j["devices"][0]) == sorted(SUNSPEC)


@pytest.mark.parametrize("query,want", [
    # public and loopback networks are dropped; a prefix is listed once
    ("?nets=8.8.8.0/24,127.0.0,10.66.0.99/24,192.168.77", {"devices": [SUNSPEC, PLAIN],
                                                         "networks": ["10.66.0.x", "192.168.77.x"]}),
    ("?only=1&hosts=10.66.0.12,8.8.8.8&ports=1502,0,x,70000", {"devices": [PLAIN], "networks": []}),
    ("?only=1&hosts=10.66.0.7,10.66.0.12&ports=%2B502", {"devices": [SUNSPEC], "networks": []}),
])
def test_query(servers, collector, query, want):
    assert scan(collector, query) == want


def test_only_alone_sends_nothing(servers, collector):
    before = [s.accepts for s in servers]
    assert scan(collector, "?only=1") == {"devices": [], "networks": []}
    assert [s.accepts for s in servers] == before


def test_scans_at_the_same_time_both_answer(servers, collector):
    with cf.ThreadPoolExecutor(3) as ex:
        got = list(ex.map(lambda q: scan(collector, q), ["", "?only=1&hosts=10.66.0.12&ports=1502", ""]))
    assert got == [{"devices": [SUNSPEC, PLAIN], "networks": ["10.66.0.x"]}, {"devices": [PLAIN], "networks": []},
                   {"devices": [SUNSPEC, PLAIN], "networks": ["10.66.0.x"]}]
