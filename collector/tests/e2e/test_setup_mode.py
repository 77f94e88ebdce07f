"""Setup mode: the collector started with BV_GUI_SETUP=1 serves the setup page on a port of
127.0.0.1 chosen by the system, hands its address (with the token in the fragment) to the stand-in
xdg-open, and sets up, reports and removes the standalone copy (in dry run) for the page."""

from __future__ import annotations

import json
import os
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from bvtest import browser
from bvtest import collector as bvc
from bvtest import netns
from bvtest.proc import OutputLog, terminate
from bvtest.userservice import STAND_IN, UNIT

RECORDER_PORT = 8780
SHORT = "Bitte mindestens 6 Zeichen für das Kennwort verwenden."
FORBIDDEN = {"error": "forbidden"}
OWN = object()  # the process's own token


class Setup:
    """One setup-mode process and the user world it acts on."""

    def __init__(self, root: Path, env: dict[str, str] | None = None):
        self.env = bvc.base_env(root)
        self.env["PATH"] = f"{STAND_IN}:{self.env['PATH']}"
        self.env["BV_GUI_SETUP"] = "1"
        self.open_log = root / "xdg-open.log"
        self.env["BV_XDG_OPEN_LOG"] = str(self.open_log)
        self.env.update(env or {})
        self.unit = Path(self.env["XDG_CONFIG_HOME"]) / "systemd" / "user" / UNIT
        self.copy = Path(self.env["XDG_DATA_HOME"]) / "Busvane-Service" / "bv-collector"
        self.proc = subprocess.Popen([bvc.binary()], env=self.env, cwd=root, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.log = OutputLog(self.proc, "setup")
        opened = bvc.wait_until(lambda: self.open_log.exists() and self.open_log.read_text().strip(),
                                timeout=20, what="the setup page to be opened")
        (self.url,) = json.loads(opened.splitlines()[0])
        assert self.url.startswith("http://127.0.0.1:"), self.url
        self.port = int(self.url.split(":")[2].split("/")[0])
        self.token = self.url.split("#", 1)[1]

    def call(self, method: str, path: str, token=OWN, **kw) -> bvc.Response:
        headers = dict(kw.pop("headers", {}))
        if token is not None:
            headers["x-bv-token"] = self.token if token is OWN else token
        return bvc.request("127.0.0.1", self.port, method, path, headers=headers, **kw)

    def close(self) -> None:
        terminate(self.proc, 5)
        self.log.join()


@pytest.fixture
def start_setup(tmp_path):
    made: list[Setup] = []

    def start(env: dict[str, str] | None = None) -> Setup:
        s = Setup(tmp_path / f"setup{len(made) + 1}", env)
        made.append(s)
        return s

    yield start
    for s in made:
        s.close()


@pytest.fixture
def recorder():
    """Something listening on 127.0.0.1:8780 in this namespace, as the started service would."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", RECORDER_PORT))
    sock.listen(16)
    stop = threading.Event()

    def accept():
        while not stop.is_set():
            try:
                conn, _ = sock.accept()
                conn.close()
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    yield
    stop.set()
    sock.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread; the port is free afterwards
    sock.close()


def test_page_icon_and_the_token_table(start_setup):
    s = start_setup()
    page = s.call("GET", "/", token=None)
    assert page.status == 200 and page.header("content-type") == "text/html; charset=utf-8"
    assert "__LANG__" not in page.text and '<html lang="en">' in page.text
    icon = s.call("GET", "/icon.png", token=None)
    assert (icon.status, icon.header("content-type"), icon.body[:8]) == (200, "image/png", b"\x89PNG\r\n\x1a\n")

    wrong = [None, s.token.upper(), s.token[:-1], s.token + "0", "", "x" * 32]
    routes = [("GET", "/api/state", None), ("POST", "/api/setup", {"password": "geheim-123"}),
              ("POST", "/api/update", {}), ("POST", "/api/remove", {}), ("POST", "/api/quit", {})]
    for method, path, body in routes:
        for token in wrong:
            r = s.call(method, path, token=token, json=body)
            assert (r.status, r.json()) == (403, FORBIDDEN), (method, path, token)
    assert not s.copy.exists() and not s.unit.exists()
    assert s.proc.poll() is None, "a refused quit leaves the process running"
    assert s.call("GET", "/api/other").status == 404

    # The state document, members in key order.
    state = s.call("GET", "/api/state")
    assert state.status == 200
    assert list(json.loads(state.text)) == ["addrs", "have", "installed", "mine", "running"]
    assert state.json() == {"addrs": [], "have": "", "installed": False, "mine": bvc.version(), "running": False}

    # A copy without its unit is not installed, and its version is not asked.
    s.copy.parent.mkdir(parents=True)
    s.copy.write_text("#!/bin/sh\necho 0.1.40\n")
    s.copy.chmod(0o755)
    assert s.call("GET", "/api/state").json()["installed"] is False
    assert s.call("GET", "/api/state").json()["have"] == ""


def test_german_language_from_the_environment(start_setup):
    for value, lang in (("de_AT:en", "de"), ("en_DE:de", "en")):
        s = start_setup({"LANGUAGE": value})
        assert f'<html lang="{lang}">' in s.call("GET", "/", token=None).text
        s.close()


def test_only_the_loopback_address_serves(fresh_netns, start_setup):
    # An address of this test's own namespace beside loopback: the setup server is not there, and
    # the state names it as the office's address of the recorder.
    other = netns.add_lo_addr("10.77.9.1/32")
    s = start_setup()
    assert s.call("GET", "/api/state").json()["addrs"] == [f"{other}:{RECORDER_PORT}"]
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((other, s.port), timeout=5)


def test_set_up_refuse_short_then_install_remove_and_quit(fresh_netns, start_setup, recorder):
    s = start_setup()
    r = s.call("POST", "/api/setup", json={"password": " 12345 "})
    assert r.json() == {"error": SHORT, "ok": False}
    assert not s.copy.exists()

    r = s.call("POST", "/api/setup", json={"password": "geheim-123"})
    body = r.json()
    assert body["ok"] is True, body
    assert body["state"] == {"addrs": [], "have": bvc.version(), "installed": True, "mine": bvc.version(),
                             "running": True}
    assert s.copy.is_file() and s.unit.is_file()
    assert s.call("GET", "/api/state").json()["installed"] is True

    r = s.call("POST", "/api/remove", json={})
    assert r.json() == {"ok": True, "state": {"addrs": [], "have": "", "installed": False, "mine": bvc.version(),
                                              "running": False}}
    assert not s.copy.exists() and not s.unit.exists()

    assert s.call("POST", "/api/quit", json={}).json() == {"ok": True}
    assert s.proc.wait(10) == 0


def test_idle_limit_ends_it_and_any_call_keeps_it_alive(start_setup):
    s = start_setup({"BV_SETUP_IDLE_MS": "5000"})
    # Calls with a wrong token, well inside the limit, for longer than the limit.
    end = time.monotonic() + 8
    while time.monotonic() < end:
        assert s.call("GET", "/api/state", token="wrong").status == 403
        time.sleep(0.2)
    assert s.proc.poll() is None
    assert s.proc.wait(60) == 0


def test_page_in_chromium_passwords_and_reload(start_setup):
    s = start_setup()
    out = browser.run("setup_browser.mjs", "passwords", url=s.url)
    assert "#" not in out["address"], "the token leaves the address bar"
    assert out["focused"] == "pw1"
    assert out["footer"] == f"Busvane Collector {bvc.version()}"
    hints = {"": "At least 6 characters. You use it later to open the recording from your office.",
             "short": "Too short – at least 6 characters.", "diff": "The passwords do not match.",
             "same": "✓ Passwords match."}
    expected = [hints[""], hints["short"], hints["short"], hints["diff"], hints[""], hints["same"], hints["same"]]
    assert [c[2]["hint"] for c in out["cases"]] == expected
    assert [c[2]["disabled"] for c in out["cases"]] == [True] * 5 + [False] * 2
    assert out["gone"] == "The setup program has ended. Open “Busvane Collector” again to make changes."


def test_page_in_chromium_banner_and_the_recorder_starting(fresh_netns, start_setup):
    s = start_setup({"LANGUAGE": "de"})
    # An older recorder, installed and not running yet.
    s.copy.parent.mkdir(parents=True)
    s.copy.write_text("#!/bin/sh\necho 0.1.40\n")
    s.copy.chmod(0o755)
    s.unit.parent.mkdir(parents=True)
    s.unit.write_text(f'[Service]\nExecStart="{s.copy}"\n')
    out = browser.run("setup_browser.mjs", "installed", url=s.url, port=RECORDER_PORT)
    assert out["banner"] == (f"Der Aufzeichner auf diesem Rechner (0.1.40) ist älter als dieses Programm "
                             f"({bvc.version()}).")
    assert (out["first"], out["then"], out["heading"]) == ("starting", "running", "Der Aufzeichner läuft")


def test_page_in_chromium_sets_up_and_removes(fresh_netns, start_setup, recorder):
    netns.add_lo_addr("10.77.9.2/32")
    s = start_setup({"LANGUAGE": "de"})
    out = browser.run("setup_browser.mjs", "flow", url=s.url, password="geheim-123")
    assert out == {"installed": "running", "addresses": [f"10.77.9.2:{RECORDER_PORT}"],
                   "next": "http://127.0.0.1:8780/#col",
                   "ask": "Aufzeichner von diesem Rechner entfernen? Die bisherige Aufzeichnung bleibt gespeichert.",
                   "removed": "Der Aufzeichner wurde entfernt", "quit": 200}
    assert not s.copy.exists() and not s.unit.exists()
    assert s.proc.wait(20) == 0, "the page asks the server to quit after the removal"
