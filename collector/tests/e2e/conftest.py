"""Fixtures shared by every end-to-end test.

The whole test process leaves the host network before any test code runs,
and each test file (module) gets a fresh network namespace of its own. If the
namespace cannot be made, the session stops with an error: these tests never
run on the host network.
"""

from __future__ import annotations

import contextlib
import subprocess
from pathlib import Path
from typing import Callable

import pytest

from bvtest import collector as bvc
from bvtest import fakepeer, knxclient, netns
from bvtest.knxd import Knxd

netns.enter_fresh()

_LOGS = pytest.StashKey[list]()
WEB = Path(__file__).resolve().parent.parent.parent / "web"


@pytest.fixture(scope="module")
def page_file(tmp_path_factory) -> str:
    """The German page, built from the sources."""
    out = tmp_path_factory.mktemp("page")
    cp = subprocess.run(["node", "build.mjs", "--out", str(out)], cwd=WEB, capture_output=True, text=True,
                        timeout=300)
    assert cp.returncode == 0, cp.stdout + cp.stderr
    return str(out / "index.html")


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


@contextlib.contextmanager
def _factory(make: Callable, close: Callable):
    """Yields start(*args, **kw) -> make(n, *args, **kw) (n counts from 1);
    everything made is closed at the end, newest first."""
    made: list = []

    def start(*args, **kw):
        obj = make(len(made) + 1, *args, **kw)
        made.append(obj)
        return obj

    try:
        yield start
    finally:
        for obj in reversed(made):
            close(obj)


@pytest.fixture
def start_collector(tmp_path, request):
    """start_collector(env=None, *, port=0, root=None, args=(), exe=None, wait_listening=True)
    -> bvtest.collector.Collector. Each call gets its own data folder under tmp_path
    (or `root`, e.g. an earlier collector's root to restart on the same data)."""
    def make(n, env=None, *, root=None, **kw):
        c = bvc.start(root or tmp_path / f"collector{n}", env, **kw)
        _keep_log(request, f"collector {n} output", lambda: c.output)
        return c

    with _factory(make, bvc.Collector.stop) as start:
        yield start


@pytest.fixture
def collector(start_collector) -> bvc.Collector:
    """One collector with default settings."""
    return start_collector()


@pytest.fixture
def start_knxd(request):
    """start_knxd(**options) -> started bvtest.knxd.Knxd (options as Knxd())."""
    def make(n, **kw):
        k = Knxd(**kw)
        _keep_log(request, f"knxd {n} output", k.output)
        try:
            return k.start()
        except BaseException:
            k.close()
            raise

    with _factory(make, Knxd.close) as start:
        yield start


@pytest.fixture
def knxd(start_knxd) -> Knxd:
    """knxd with default options, serving on 127.0.0.1:3671 (and every other local address)."""
    return start_knxd()


@pytest.fixture
def start_fake_peer():
    """start_fake_peer(host="127.0.0.2", port=3671, **kw) -> bvtest.fakepeer.FakePeer.
    An error inside a peer's handler fails the test when the peer is closed."""
    with _factory(lambda n, *a, **kw: fakepeer.FakePeer(*a, **kw), fakepeer.FakePeer.close) as start:
        yield start


@pytest.fixture
def fake_peer(start_fake_peer) -> fakepeer.FakePeer:
    """A fake KNXnet/IP server on 127.0.0.2:3671."""
    return start_fake_peer()


@pytest.fixture
def peer_ns():
    """peer_ns(local_ip="10.77.0.1", peer_ip="10.77.0.2", prefix=24, multicast=True)
    -> bvtest.netns.Peer, a second namespace behind a veth pair."""
    with _factory(lambda n, **kw: netns.Peer(**kw), netns.Peer.close) as make:
        yield make


@pytest.fixture
def mcast_listener():
    """A socket joined to 224.0.23.12:3671 on loopback (bvtest.knxclient.MulticastListener)."""
    with knxclient.MulticastListener() as m:
        yield m
