"""Ending the collector through /api/quit, and switching server mode."""

import signal
import time

import pytest

from bvtest import collector as bvc
from bvtest import frames as F
from bvtest import knxclient
from bvtest import netns
from bvtest import plantdb
from guardkit import events, get_meta as meta, request_from, token

LAN_IP = "192.168.1.20"


def from_lan(c, method, path, **kw):
    """A request from a private address of this machine's network (put on loopback)."""
    if LAN_IP not in netns.ip("-4", "addr", "show", "dev", "lo").stdout:
        netns.add_lo_addr(LAN_IP)
    return request_from(LAN_IP, c.port, method, path, **kw)

SERVICE = {"XPC_SERVICE_NAME": "de.busvane.collector"}


def test_quit_from_loopback_ends_with_status_0(collector):
    r = collector.post("/api/quit")
    assert (r.status, r.json()) == (200, {"ok": True})
    assert collector.wait_exit(timeout=10) == 0
    assert "Beenden auf Wunsch der App (neue Version)" in collector.output


def test_quit_stores_every_telegram_captured_before(knxd, start_collector, tmp_path):
    root = tmp_path / "capture"
    plantdb.store_iface(root / "data" / "collector.db", "127.0.0.1")
    c = start_collector(root=root)
    plantdb.wait_event(c.db, "connect")
    sent = [f"1/2/{i}" for i in range(40)]
    for ga in sent:
        knxd.group_write(ga, 1)
    bvc.wait_until(lambda: c.get("/api/status").json()["connection"]["received"] >= len(sent), 15,
                   what="every telegram captured")
    assert c.post("/api/quit").json() == {"ok": True}
    assert c.wait_exit(timeout=10) == 0
    stored = {r.dst for r in plantdb.telegrams(c.db)}
    assert {F.ga(ga) for ga in sent} <= stored


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_takes_the_exit_path_and_stores_every_telegram(start_collector, tmp_path, sig):
    root = tmp_path / sig.name
    plantdb.store_iface(root / "data" / "collector.db", "127.0.0.1", mode="routing")
    c = start_collector(root=root)
    plantdb.wait_event(c.db, "connect")
    sent = knxclient.routing_burst(200)
    time.sleep(0.02)
    c.proc.send_signal(sig)
    assert c.wait_exit(timeout=10) == 0
    stored = [r.dst for r in plantdb.telegrams(c.db)]
    assert sorted(stored) == sorted(sent)
    assert f"Beenden auf Signal {sig.name}" in c.output


@pytest.mark.parametrize("how", ["lan", "service"])
def test_quit_is_refused_to_lan_peers_and_the_service(start_collector, how):
    c = start_collector(env=SERVICE if how == "service" else {"BV_HEADLESS": "1"})
    r = from_lan(c, "POST", "/api/quit") if how == "lan" else c.post("/api/quit")
    assert (r.status, r.json()) == (403, {"error": "nicht erlaubt"})
    assert c.get("/api/status").status == 200
    assert c.running()


def unit_file(c):
    return c.root / "home/.config/systemd/user/de.busvane.collector.service"


def standalone(c):
    return c.root / "home/.local/share/Busvane-Service/bv-collector"


def test_server_mode_needs_a_password(collector):
    r = collector.post("/api/server-mode", {"enabled": True})
    assert (r.status, r.json()) == (400, {"error": "Bitte zuerst ein Zugangskennwort setzen (Einstellungen → Verbindung)."})
    assert meta(collector.db, "server_mode") is None and meta(collector.db, "lock_local") is None
    assert not unit_file(collector).exists()


def test_server_mode_only_from_this_machine(start_collector):
    c = start_collector(env={"BV_PASSWORD": "pw", "BV_HEADLESS": "1"})
    # Logged in, from the local network of a headless collector: still not from this machine.
    r = from_lan(c, "POST", "/api/server-mode", json={"enabled": True}, headers={"Cookie": f"bv_auth={token('pw')}"})
    assert (r.status, r.json()) == (403, {"error": "Nur am Rechner selbst möglich"})
    assert meta(c.db, "server_mode") is None
    assert not unit_file(c).exists()


def test_switching_on_installs_stores_and_ends_the_process(start_collector):
    c = start_collector(env={"BV_PASSWORD": "pw"})
    r = c.post("/api/server-mode", {"enabled": True})
    assert (r.status, r.json()) == (200, {"ok": True, "restart": True})
    assert c.wait_exit(timeout=10) == 0
    assert (meta(c.db, "server_mode"), meta(c.db, "lock_local")) == ("1", "1")
    assert events(c.db, "service") == ["Dauerbetrieb eingeschaltet"]
    assert standalone(c).exists()
    assert str(standalone(c)) in unit_file(c).read_text()


@pytest.mark.parametrize("body,lock", [
    ({"enabled": True, "lockLocal": False}, "0"),
    ({"enabled": True, "lockLocal": None}, "1"),
    ([True, True], "1"),
])
def test_the_service_itself_switches_on_and_keeps_running(start_collector, body, lock):
    c = start_collector(env={"BV_PASSWORD": "pw", **SERVICE})
    r = c.post("/api/server-mode", body)
    assert (r.status, r.json()) == (200, {"ok": True, "restart": True})
    assert (meta(c.db, "server_mode"), meta(c.db, "lock_local")) == ("1", lock)
    assert c.running()


def test_switching_off_removes_the_installation_and_clears_both_flags(start_collector):
    c = start_collector(env={"BV_PASSWORD": "pw", **SERVICE})
    # Without the local lock, so this machine needs no login for the next request.
    assert c.post("/api/server-mode", {"enabled": True, "lockLocal": False}).status == 200
    assert unit_file(c).exists()
    r = c.post("/api/server-mode", {"enabled": False, "lockLocal": True})
    assert (r.status, r.json()) == (200, {"ok": True, "restart": False})
    assert (meta(c.db, "server_mode"), meta(c.db, "lock_local")) == ("0", "0")
    assert events(c.db, "service") == ["Dauerbetrieb eingeschaltet", "Dauerbetrieb ausgeschaltet"]
    assert not unit_file(c).exists()
    assert c.running()


def test_failed_installation_changes_no_setting(start_collector, tmp_path):
    c = start_collector(env={"BV_PASSWORD": "pw"})
    # A file where the standalone folder belongs: the copy cannot be made.
    standalone(c).parent.parent.mkdir(parents=True, exist_ok=True)
    standalone(c).parent.write_text("")
    r = c.post("/api/server-mode", {"enabled": True})
    assert r.status == 400 and r.json()["error"]
    assert meta(c.db, "server_mode") is None and meta(c.db, "lock_local") is None
    assert events(c.db, "service") == []
    assert c.running()
    assert c.get("/api/status").json()["serverMode"] is False
