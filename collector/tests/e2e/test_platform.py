"""Opening the maker's site and revealing files, against stand-ins only: an xdg-open first on PATH
that records its arguments, and FileManager1 / logind services on a private bus
(dbus-run-session). Nothing is ever opened for real."""

import contextlib
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from bvtest import collector as bvc
from bvtest import netns
from bvtest.proc import OutputLog, terminate

STAND_IN = Path(__file__).parent / "stand-in"
SITE = "https://busvane.de/"
NOT_LOCAL = {"error": "Nur am Rechner des Collectors selbst möglich"}


def records(path: Path, n: int = 0, timeout: float = 10) -> list:
    """The JSON lines recorded so far, waiting until there are at least n."""
    deadline = time.monotonic() + timeout
    while True:
        lines = [json.loads(l) for l in path.read_text().splitlines()] if path.exists() else []
        if len(lines) >= n or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


def settle():
    """Long enough for a detached opener that should not run to have shown itself."""
    time.sleep(0.5)


@pytest.fixture
def desktop_bus(tmp_path):
    """desktop_bus(*services) -> (bus address, call log): stand-in services ("filemanager",
    "login1") on a private bus of their own."""
    started = []

    def start(*services):
        log = tmp_path / f"bus{len(started)}.log"
        proc = subprocess.Popen(["dbus-run-session", "--", "/usr/bin/python3", str(STAND_IN / "desktop-bus"),
                                 str(log), *services],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        out = OutputLog(proc, "desktop-bus")
        started.append((proc, out))
        address = out.wait(r"^READY (.+)$", 20, stream="stdout").group(1)
        return address, log

    yield start
    for proc, out in started:
        # The bus daemon and the services live in the session's process group: end them all.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        terminate(proc)
        out.join()


@pytest.fixture
def opener_env(tmp_path):
    """Environment with the xdg-open stand-in first on PATH; returns (env, its call log)."""
    log = tmp_path / "xdg-open.log"
    env = {"PATH": f"{STAND_IN}:/usr/bin:/bin", "BV_XDG_OPEN_LOG": str(log),
           "DBUS_SESSION_BUS_ADDRESS": f"unix:path={tmp_path}/no-session-bus"}
    return env, log


def test_open_url_accepts_only_the_site(start_collector, opener_env):
    env, log = opener_env
    c = start_collector(env=env)
    good = SITE + "hilfe/schnittstelle?lang=de"
    r = c.post("/api/open-url", {"url": good})
    assert (r.status, r.json()) == (200, {"ok": True})
    assert records(log, 1) == [[good]]

    host = SITE[len("https://"):-1]
    for bad in ["http://" + host + "/hilfe", "https://" + host.upper() + "/hilfe", SITE + "hilfe ",
                SITE + 'a"b', SITE + "a'b", SITE + "a\u00a0b", SITE[:-1], "https://" + host + ".example/",
                "file:///etc/passwd", ""]:
        r = c.post("/api/open-url", {"url": bad})
        assert (r.status, r.json()) == (400, {"error": "Ungültige Anfrage"}), bad
    assert c.post("/api/open-url", {"link": SITE}).status == 422
    settle()
    assert records(log) == [[good]]


def test_reveal_asks_the_file_manager(start_collector, opener_env, desktop_bus, tmp_path):
    env, opened = opener_env
    address, calls = desktop_bus("filemanager")
    c = start_collector(env={**env, "DBUS_SESSION_BUS_ADDRESS": address})
    target = tmp_path / "Export Halle 1.bva"
    r = c.post("/api/reveal", {"path": str(target)})
    assert (r.status, r.json()) == (200, {"ok": True})
    uri = "file://" + str(tmp_path).replace(" ", "%20") + "/Export%20Halle%201.bva"
    assert records(calls, 1) == [{"member": "ShowItems", "args": [[uri], ""]}]
    settle()
    assert records(opened) == []


@pytest.mark.parametrize("bus", ["none", "without-file-manager"])
def test_reveal_falls_back_to_the_parent_folder(start_collector, opener_env, desktop_bus, tmp_path, bus):
    env, opened = opener_env
    if bus == "without-file-manager":
        env = {**env, "DBUS_SESSION_BUS_ADDRESS": desktop_bus("login1")[0]}
    c = start_collector(env=env)
    r = c.post("/api/reveal", {"path": str(tmp_path / "gone" / "missing.csv")})
    assert (r.status, r.json()) == (200, {"ok": True})
    assert records(opened, 1) == [[str(tmp_path / "gone")]]


@pytest.mark.parametrize("headless", [False, True])
def test_only_the_local_machine_may_open(start_collector, opener_env, headless):
    env, opened = opener_env
    c = start_collector(env={**env, "BV_HEADLESS": "1"} if headless else env)
    lan = netns.add_lo_addr("192.168.78.6/32" if headless else "192.168.78.5/32")
    for path, body in [("/api/open-url", {"url": SITE}), ("/api/reveal", {"path": "/nowhere/x.csv"})]:
        r = bvc.request(lan, c.port, "POST", path, json=body)
        if headless:
            assert (r.status, r.json()) == (200, {"ok": True}), path
        else:
            assert (r.status, r.json()) == (403, NOT_LOCAL), path
    if headless:
        assert sorted(records(opened, 2)) == sorted([[SITE], ["/nowhere"]])
    else:
        settle()
        assert records(opened) == []


def test_sleep_is_inhibited_through_logind(start_collector, desktop_bus):
    address, calls = desktop_bus("login1")
    c = start_collector(env={"DBUS_SYSTEM_BUS_ADDRESS": address})
    c.wait_log("Ruhezustand und App Nap während der Aufzeichnung verhindert")
    assert records(calls, 1) == [{"member": "Inhibit",
                                  "args": ["sleep:idle", "Busvane", "Busvane zeichnet den KNX-Bus auf", "block"]}]
    assert "Ruhezustand kann nicht verhindert werden" not in c.output


def test_without_logind_one_warning_and_go_on(start_collector, tmp_path):
    c = start_collector(env={"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={tmp_path}/no-system-bus"})
    c.wait_log("Ruhezustand kann nicht verhindert werden")
    assert c.get("/api/notes").status == 200
    assert c.output.count("Ruhezustand") == 1
