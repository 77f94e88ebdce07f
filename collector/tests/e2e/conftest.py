"""Fixtures shared by every end-to-end test.

The whole test process leaves the host network before any test code runs,
and each test file (module) gets a fresh network namespace of its own. If the
namespace cannot be made, the session stops with an error: these tests never
run on the host network.
"""

from __future__ import annotations

import itertools
from typing import Callable

import pytest

from bvtest import collector as bvc
from bvtest import fakepeer, knxclient, netns
from bvtest.knxd import Knxd

netns.enter_fresh()

_LOGS = pytest.StashKey[list]()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Attach the output of every process a failed test started to its report."""
    outcome = yield
    rep = outcome.get_result()
    if rep.failed:
        for title, text in item.stash.get(_LOGS, []):
            rep.sections.append((title, text()))


def _keep_log(request, title: str, text: Callable[[], str]) -> None:
    request.node.stash.setdefault(_LOGS, []).append((title, text))


@pytest.fixture(scope="module", autouse=True)
def _module_netns():
    """Each test file runs in a network namespace of its own."""
    netns.enter_fresh()
    yield


@pytest.fixture
def fresh_netns():
    """A new namespace for this test alone (processes of earlier tests are left behind)."""
    return netns.enter_fresh()


@pytest.fixture
def start_collector(tmp_path, request):
    """start_collector(env=None, port=0, args=(), **kw) -> bvtest.collector.Collector.
    Each call gets its own data folder under tmp_path; all are stopped at the end."""
    started: list[bvc.Collector] = []
    n = itertools.count(1)

    def start(env=None, *, port: int = 0, root=None, **kw) -> bvc.Collector:
        i = next(n)
        c = bvc.start(root or tmp_path / f"collector{i}", env, port=port, **kw)
        started.append(c)
        _keep_log(request, f"collector {i} output", lambda: c.output)
        return c

    yield start
    for c in started:
        c.stop()


@pytest.fixture
def collector(start_collector) -> bvc.Collector:
    """One collector with default settings."""
    return start_collector()


@pytest.fixture
def start_knxd(request):
    """start_knxd(**options) -> started bvtest.knxd.Knxd (options as Knxd()); closed at the end."""
    started: list[Knxd] = []

    def start(**kw) -> Knxd:
        k = Knxd(**kw)
        started.append(k)
        _keep_log(request, f"knxd {len(started)} output", k.output)
        return k.start()

    yield start
    for k in started:
        k.close()


@pytest.fixture
def knxd(start_knxd) -> Knxd:
    """knxd with default options, serving on 127.0.0.1:3671 (and every other local address)."""
    return start_knxd()


@pytest.fixture
def start_fake_peer():
    """start_fake_peer(host="127.0.0.2", port=3671, **kw) -> bvtest.fakepeer.FakePeer.
    All are closed at the end; an error inside a peer's handler fails the test."""
    peers: list[fakepeer.FakePeer] = []

    def start(host: str = "127.0.0.2", port: int = 3671, **kw) -> fakepeer.FakePeer:
        p = fakepeer.FakePeer(host, port, **kw)
        peers.append(p)
        return p

    yield start
    for p in peers:
        p.close()


@pytest.fixture
def fake_peer(start_fake_peer) -> fakepeer.FakePeer:
    """A fake KNXnet/IP server on 127.0.0.2:3671."""
    return start_fake_peer()


@pytest.fixture
def peer_ns():
    """peer_ns(local_ip="10.77.0.1", peer_ip="10.77.0.2") -> bvtest.netns.Peer, a second
    namespace behind a veth pair; removed at the end."""
    made: list[netns.Peer] = []

    def make(**kw) -> netns.Peer:
        p = netns.Peer(**kw)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


@pytest.fixture
def mcast_listener():
    """A socket joined to 224.0.23.12:3671 on loopback (bvtest.knxclient.MulticastListener)."""
    with knxclient.MulticastListener() as m:
        yield m
