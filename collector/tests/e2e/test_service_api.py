"""GET and POST /api/service: the state of the user service, and installing or removing the running
collector itself as that service (driven through the systemctl stand-in)."""

import json
import os

import pytest

from bvtest import collector as bvc
from bvtest import netns
from bvtest.userservice import UNIT, can_connect, world  # noqa: F401 (fixture)

LAN_IP = "10.77.0.9"
SERVICE_PORT = 8780
NOT_INSTALLED = {"installed": False, "program": None, "running_as_service": False, "supported": True,
                 "translocated": False}


@pytest.fixture(scope="module")
def lan_ip():
    """An address of the local network on this namespace's loopback: requests from it are no
    loopback requests."""
    return netns.add_lo_addr(LAN_IP)


@pytest.fixture
def start_in_world(world, start_collector):
    """start_in_world(env=None, **kw): a collector of `world` that reaches the stand-in."""
    def start(env=None, **kw):
        full = {"PATH": world.env["PATH"], "BV_SYSTEMCTL_LOG": world.env["BV_SYSTEMCTL_LOG"],
                "BV_SERVICE_DRYRUN": None, **(env or {})}
        return start_collector(root=world.root, env=full, **kw)
    return start


def calls(world):
    log = world.root / "systemctl.log"
    return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


def test_status_of_a_plain_collector(start_in_world):
    c = start_in_world()
    assert '"service":false' in c.get("/api/ident").text
    r = c.get("/api/service")
    assert r.status == 200
    assert r.header("Content-Type").startswith("application/json")
    # Members in key order.
    assert r.text == json.dumps(NOT_INSTALLED, separators=(",", ":"))


def test_refused_actions_change_nothing(world, start_in_world, lan_ip):
    # Headless: a peer of the local network counts as local elsewhere, but not here.
    c = start_in_world(env={"BV_HEADLESS": "1"})
    cases = [
        (lan_ip, {"action": "install"}, 403, {"error": "Nur am Rechner selbst möglich"}),
        (lan_ip, {"action": "uninstall"}, 403, {"error": "Nur am Rechner selbst möglich"}),
        ("127.0.0.1", {"action": "INSTALL"}, 400, {"error": "Unbekannte Aktion"}),
        ("127.0.0.1", {"action": ""}, 400, {"error": "Unbekannte Aktion"}),
    ]
    for host, body, status, answer in cases:
        r = bvc.request(host, c.port, "POST", "/api/service", json=body)
        assert (r.status, r.json()) == (status, answer), (host, body)
    # A body without an action is refused by the request reader.
    assert c.post("/api/service", json={"verb": "install"}).status == 422
    assert c.running()
    assert not world.unit.exists()
    assert calls(world) == []


def test_install_hands_over_to_the_service_and_uninstall_ends_it(world, start_in_world):
    binary = os.path.realpath(bvc.binary())
    c = start_in_world(port=SERVICE_PORT)

    r = c.post("/api/service", json={"action": "install"})
    assert (r.status, r.json()) == (200, {"ok": True, "restart": True})
    assert c.wait_exit(timeout=10) == 0
    # The running executable itself is the service's program, not a standalone copy.
    assert f'ExecStart="{binary}"' in world.unit.read_text()
    assert not world.service_dir.exists()

    def service_state():
        if not can_connect(SERVICE_PORT):
            return None
        return bvc.request("127.0.0.1", SERVICE_PORT, "GET", "/api/service").json()

    state = bvc.wait_until(service_state, timeout=20, what="the service to answer")
    assert state == {**NOT_INSTALLED, "installed": True, "program": binary, "running_as_service": True}
    pid = world.main_pid()
    assert os.path.realpath(f"/proc/{pid}/exe") == binary
    assert '"service":true' in bvc.request("127.0.0.1", SERVICE_PORT, "GET", "/api/ident").text

    # Removal asked of the service itself: the answer comes, then the service ends.
    r = bvc.request("127.0.0.1", SERVICE_PORT, "POST", "/api/service", json={"action": "uninstall"})
    assert (r.status, r.json()) == (200, {"ok": True, "restart": False})
    bvc.wait_until(lambda: not os.path.exists(f"/proc/{pid}"), timeout=20, what="the service to end")
    assert not world.unit.exists()
    bvc.wait_until(lambda: world.systemctl("is-active", UNIT).stdout.strip() == "inactive",
                   timeout=20, what="the unit to become inactive")


def test_uninstall_answers_and_the_collector_goes_on(world, start_in_world):
    c = start_in_world(env={"BV_SERVICE_DRYRUN": "1"})
    world.unit.parent.mkdir(parents=True)
    world.unit.write_text("[Service]\nExecStart=/somewhere/bv-collector\n")
    assert c.get("/api/service").json()["program"] == "/somewhere/bv-collector"

    r = c.post("/api/service", json={"action": "uninstall"})
    assert (r.status, r.json()) == (200, {"ok": True, "restart": False})
    assert not world.unit.exists()
    assert c.get("/api/service").json() == NOT_INSTALLED
    assert c.running()


def test_a_failed_install_answers_400_and_the_collector_goes_on(world, start_in_world):
    c = start_in_world(env={"BV_SYSTEMCTL_FAIL": "daemon-reload"})
    r = c.post("/api/service", json={"action": "install"})
    assert r.status == 400
    assert "Failed to connect to bus" in r.json()["error"]
    assert c.running()


def test_the_service_switches_server_mode_off_stores_it_and_then_ends(world, start_in_world):
    c = start_in_world(port=SERVICE_PORT)
    assert c.post("/api/service", json={"action": "install"}).status == 200
    assert c.wait_exit(timeout=10) == 0
    bvc.wait_until(lambda: can_connect(SERVICE_PORT), timeout=20, what="the service to answer")
    pid = world.main_pid()

    # The stop that ends the service comes after the settings are stored and the answer is given.
    r = bvc.request("127.0.0.1", SERVICE_PORT, "POST", "/api/server-mode", json={"enabled": False})
    assert (r.status, r.json()) == (200, {"ok": True, "restart": False})
    bvc.wait_until(lambda: not os.path.exists(f"/proc/{pid}"), timeout=20, what="the service to end")
    assert (world.meta("server_mode"), world.meta("lock_local")) == ("0", "0")
    assert world.events()[-1] == ("service", "Dauerbetrieb ausgeschaltet")
    assert not world.unit.exists()
    bvc.wait_until(lambda: world.systemctl("is-active", UNIT).stdout.strip() == "inactive",
                   timeout=20, what="the unit to become inactive")


@pytest.mark.parametrize("action,failing", [("install", "daemon-reload"), ("uninstall", "disable")])
def test_the_service_itself_reports_a_failed_change_and_goes_on(world, start_in_world, action, failing):
    c = start_in_world(env={"XPC_SERVICE_NAME": UNIT.removesuffix(".service"), "BV_SYSTEMCTL_FAIL": failing})
    if action == "uninstall":
        world.unit.parent.mkdir(parents=True)
        world.unit.write_text(f'[Service]\nExecStart="{bvc.binary()}"\n')
    r = c.post("/api/service", json={"action": action})
    assert r.status == 400 and r.json()["error"]
    assert c.running()
    assert not any("restart" in call or "stop" in call for call in calls(world))
