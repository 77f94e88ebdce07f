"""The desktop program `busvane` under Xvfb with a private session bus: its own collector and an
adopted one, the window that hides on close, a second start that hands over a file, the ending on
SIGTERM, and the error page when the collector program is missing. Each test runs in a network
namespace of its own."""

from __future__ import annotations

import json
import signal
import subprocess
import time
from pathlib import Path
from urllib.parse import unquote

import pytest

from bvtest import collector as bvc
from bvtest import desktop as dk


@pytest.fixture
def session(tmp_path, fresh_netns):
    s = dk.Session(tmp_path / "session")
    yield s
    s.close()


@pytest.fixture
def apps():
    made: list[dk.App] = []

    def start(exe, env, *args, **kw) -> dk.App:
        a = dk.App(exe, env, *args, **kw)
        made.append(a)
        return a

    yield start
    for a in made:
        a.stop()


def page_port(uri: str) -> int:
    assert uri.startswith("http://127.0.0.1:") and uri.endswith("/?sl=en"), uri
    return int(uri.split(":")[2].split("/")[0])


def test_own_collector_window_hand_over_and_sigterm(tmp_path, session, apps):
    e = session.env(dk.env(tmp_path), tmp_path / "trace")
    folder = dk.app_folder(tmp_path / "app")
    app = apps(folder / "busvane", e)

    # The window shows the page of the own collector, which carries the start token.
    port = page_port(app.wait_event("load-finished")["uri"])
    child = app.collector_child()
    assert child, "bv-collector is not a child of busvane"
    ident = dk.run_probe(e, "ident", str(port))["reply"]
    token = dict(kv.split(b"=", 1) for kv in Path(f"/proc/{child}/environ").read_bytes().split(b"\0") if b"=" in kv)
    assert f'"token":"{token[b"BV_TOKEN"].decode()}"' in ident
    assert dk.port_file(e).read_text().strip() == str(port)

    # Closing hides the window; the collector keeps answering.
    app.wait_event("window", visible=True)
    dk.close_window(e, "^Busvane$")
    app.wait_event("window", visible=False)
    assert app.proc.poll() is None
    assert dk.run_probe(e, "ident", str(port))["reply"]

    # A second start with a file shows the window again and hands the file over.
    project = tmp_path / "x.knxproj"
    project.write_bytes(b"PK\x05\x06" + bytes(18))
    second = subprocess.run([str(folder / "busvane"), "x.knxproj"], env=e, cwd=tmp_path, timeout=30,
                            capture_output=True)
    assert second.returncode == 0, second.stderr
    app.wait_event("window", count=2, visible=True)
    if bvc.request("127.0.0.1", port, "POST", "/api/open-file", json={"path": "/nowhere"}).status != 501:
        status = bvc.wait_until(lambda: (s := bvc.request("127.0.0.1", port, "GET", "/api/status").json())
                                and s.get("pendingFile") and s, 15, what="pendingFile")
        assert status["pendingFile"] == "x.knxproj"

    # SIGTERM ends busvane with status 0 and its own collector within 4 s.
    app.proc.send_signal(signal.SIGTERM)
    assert app.proc.wait(10) == 0
    bvc.wait_until(lambda: not dk.pid_alive(child), 4, what="the own collector to end")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_adopted_collector_keeps_running_after_the_signal(tmp_path, session, apps, start_collector, sig):
    e = session.env(dk.env(tmp_path), tmp_path / "trace")
    c = start_collector({k: e[k] for k in ("HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME")} |
                        {"BV_DB": ""}, root=tmp_path)
    app = apps(dk.app_folder(tmp_path / "app") / "busvane", e)
    assert page_port(app.wait_event("load-finished")["uri"]) == c.port
    assert app.collector_child() is None
    app.proc.send_signal(sig)
    assert app.proc.wait(10) == 0
    assert c.running() and c.get("/api/ident").status == 200


def test_missing_collector_program_shows_the_start_error(tmp_path, session, apps):
    # A German desktop: the page speaks German, the failure text stays English.
    e = session.env(dk.env(tmp_path, LANGUAGE="de"), tmp_path / "trace")
    app = apps(dk.app_folder(tmp_path / "app", with_collector=False) / "busvane", e)
    uri = app.wait_event("load-finished")["uri"]
    prefix = "busvane://app/error.html#"
    assert uri.startswith(prefix), uri
    assert unquote(uri[len(prefix):]) == "The Collector could not be started: No such file or directory"
    assert "Fehler: The Collector could not be started: No such file or directory" in dk.app_log_lines(e)
    dk.screenshot(e, tmp_path / "error-page.png")


def test_second_start_hands_its_files_to_the_collector(tmp_path, session, apps):
    e = session.env(dk.env(tmp_path), tmp_path / "trace")
    fake = dk.Fake(e, tmp_path / "fake.log", "--port", "8781", "--version", bvc.version())
    try:
        folder = dk.app_folder(tmp_path / "app")
        app = apps(folder / "busvane", e)
        app.wait_event("load-finished")
        dk.close_window(e, "^Busvane$")
        app.wait_event("window", visible=False)
        (tmp_path / "Anlage ä.knxproj").write_bytes(b"x")
        (tmp_path / "b.csv").write_bytes(b"x")
        second = subprocess.run([str(folder / "busvane"), "Anlage ä.knxproj", str(tmp_path / "b.csv")], env=e,
                                cwd=tmp_path, timeout=30, capture_output=True)
        assert second.returncode == 0, second.stderr
        app.wait_event("window", count=2, visible=True)
        want = sorted([{"path": str(tmp_path / "Anlage ä.knxproj")}, {"path": str(tmp_path / "b.csv")}],
                      key=lambda b: b["path"])
        got = bvc.wait_until(lambda: (b := sorted((json.loads(r["body"]) for r in fake.requests()
                                                   if r["path"] == "/api/open-file"), key=lambda b: b["path"]))
                             and len(b) == 2 and b, 15, what="two hand-overs")
        assert got == want
    finally:
        fake.stop()
