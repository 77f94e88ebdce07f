"""The desktop program's update checks under Xvfb: the page's two commands, the dialogs in the
collector's language, "Later", the installation of a signed program folder with the restart into
it, a bad signature, and two quick menu clicks. The collector is a stand-in that the program adopts;
its page runs the bridge commands the test queues. Each test runs in a network namespace of its own."""

from __future__ import annotations

import base64
import functools
import http.server
import json
import subprocess
import threading
import zipfile
from pathlib import Path

import pytest

from bvtest import collector as bvc
from bvtest import desktop as dk

VERSION = bvc.version()
NEXT = bvc.next_version()


class Downloads:
    """Manifest and archives on 127.0.0.1, counting the manifest's fetches."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.manifest_gets = 0
        outer = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                if self.path == "/latest.json":
                    outer.manifest_gets += 1
                super().do_GET()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      functools.partial(Handler, directory=str(folder)))
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def offer(self, version: str, archive: Path | None = None, signature: str = "", notes_i18n=None) -> None:
        platforms = {"linux-x86_64": {"url": f"{self.url}/{archive.name}" if archive else "", "signature": signature}}
        m = {"version": version, "notes": "General notes", "pub_date": "2026-12-18T10:00:00Z", "platforms": platforms}
        if notes_i18n is not None:
            m["notes_i18n"] = notes_i18n
        (self.folder / "latest.json").write_text(json.dumps(m))

    def close(self):
        self.server.shutdown()


@pytest.fixture
def downloads(tmp_path):
    (tmp_path / "dl").mkdir()
    d = Downloads(tmp_path / "dl")
    yield d
    d.close()


@pytest.fixture
def session(tmp_path, fresh_netns):
    s = dk.Session(tmp_path / "session")
    yield s
    s.close()


@pytest.fixture
def running(tmp_path, session, downloads):
    """start(lang="auto", **env) -> (app, fake collector, env): busvane adopting a stand-in collector."""
    made = []

    def start(lang: str = "auto", **extra: str):
        e = session.env(dk.env(tmp_path, BV_APP_UPDATE_MANIFEST=f"{downloads.url}/latest.json", **extra),
                        tmp_path / "trace")
        fake = dk.Fake(e, tmp_path / "fake.log", "--port", "8780", "--version", VERSION, "--lang", lang)
        app = dk.App(dk.app_folder(tmp_path / "app") / "busvane", e)
        made.extend([app, fake])
        app.wait_event("load-finished")
        bvc.wait_until(lambda: reports(fake, "hello"), 15, what="the page")
        return app, fake, e

    yield start
    for m in reversed(made):
        m.stop()


def reports(fake: dk.Fake, cmd: str) -> list[dict]:
    return [json.loads(r["body"]) for r in fake.requests()
            if r["path"] == "/report" and json.loads(r["body"])["cmd"] == cmd]


def invoke(fake: dk.Fake, cmd: str, timeout: float = 15):
    """Has the page call window.bvDesktop.invoke(cmd) and returns what the promise gave."""
    before = len(reports(fake, cmd))
    bvc.request("127.0.0.1", fake.port, "POST", "/cmd", json={"cmd": cmd})
    got = bvc.wait_until(lambda: len(reports(fake, cmd)) > before and reports(fake, cmd)[before], timeout,
                         what=f"the page's {cmd}")
    assert got["out"]["ok"], got
    return got["out"]["value"]


def signed_folder(tmp_path: Path, version: str, key_dir: Path) -> tuple[Path, str]:
    """A program folder archive for `version` and the Base64 of its minisign signature."""
    archive = tmp_path / "dl" / f"busvane-{version}.zip"
    with zipfile.ZipFile(archive, "w") as z:
        for name, src in (("busvane", dk.build_dir() / "busvane"),):
            info = zipfile.ZipInfo(name)
            info.external_attr = (0o100755 << 16)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, src.read_bytes())
        info = zipfile.ZipInfo("bv-collector")
        info.external_attr = (0o100755 << 16)
        z.writestr(info, f"#!/bin/sh\nexec {bvc.binary()} \"$@\"\n")
        z.writestr("VERSION", version + "\n")
    subprocess.run(["minisign", "-S", "-s", str(key_dir / "minisign.key"), "-m", str(archive),
                    "-t", f"version:{version}"], check=True, capture_output=True, input=b"")
    sig = Path(str(archive) + ".minisig").read_bytes()
    return archive, base64.b64encode(sig).decode()


def test_update_info_starts_empty_and_current_dialog_speaks_the_collectors_language(running, downloads):
    downloads.offer(VERSION)
    app, fake, e = running(lang="it")
    assert invoke(fake, "update_info") == {"checking": False, "lastCheck": 0, "result": "", "store": False,
                                           "version": VERSION}
    assert invoke(fake, "check_updates") is None
    d = app.wait_event("dialog")
    assert d == {"event": "dialog", "title": "Update", "message": f"Busvane {VERSION} è aggiornato.", "buttons": ["OK"]}
    assert invoke(fake, "update_info")["checking"] is True  # the dialog is part of the check
    dk.press(e, "^Update$", "Return")
    info = bvc.wait_until(lambda: (i := invoke(fake, "update_info")) and not i["checking"] and i, 10)
    assert info["result"] == "current" and info["lastCheck"] > 0


def test_later_keeps_the_offer_and_two_quick_clicks_check_once(running, downloads, tmp_path):
    downloads.offer(NEXT, tmp_path / "dl" / "nothing.zip", notes_i18n={"it": "  Note italiane  "})
    app, fake, e = running(lang="it")
    dk.activate_action(e, "check-updates")
    dk.activate_action(e, "check-updates")
    d = app.wait_event("dialog")
    assert downloads.manifest_gets == 1 and len(app.events("dialog")) == 1  # both clicks were handled by now
    assert d["title"] == "Aggiornamento disponibile"
    assert d["message"] == (f"Busvane {NEXT} è disponibile (installato: {VERSION}).\n\nNovità:\nNote italiane\n\n"
                            "La registrazione si interrompe brevemente per l'installazione, poi l'app si riavvia.")
    assert d["buttons"] == ["Più tardi", "Installa ora"]
    dk.press(e, "^Aggiornamento disponibile$", "Escape")
    info = bvc.wait_until(lambda: (i := invoke(fake, "update_info")) and not i["checking"] and i, 10)
    assert info["result"] == f"available:{NEXT}"
    assert "Update: auf später verschoben" in dk.app_log_lines(e)


def test_update_yes_installs_the_signed_folder_and_restarts_into_it(running, downloads, tmp_path):
    archive, sig = signed_folder(tmp_path, NEXT, dk.build_dir() / "update-key")
    downloads.offer(NEXT, archive, sig)
    app, fake, e = running(BV_UPDATE_YES="")
    first_pid = app.proc.pid
    dk.activate_action(e, "check-updates")
    # The program replaced its folder and runs again from it (the same process id after exec).
    app.wait_event("load-finished", count=2, timeout=40)
    assert (tmp_path / "app" / "VERSION").read_text() == NEXT + "\n"
    assert (tmp_path / "app.old" / "busvane").exists()
    assert app.proc.pid == first_pid and app.proc.poll() is None
    assert Path(f"/proc/{first_pid}/exe").resolve() == (tmp_path / "app" / "busvane").resolve()
    log = dk.app_log_lines(e)
    assert f"Update: lade {NEXT} …" in log and "Update installiert – Neustart" in log
    assert log.count(f"Start {VERSION}: suche laufenden Collector") == 2
    assert app.events("dialog") == []


def test_bad_signature_leaves_folder_and_collector_alone(running, downloads, tmp_path):
    other = tmp_path / "other-key"
    other.mkdir()
    subprocess.run(["minisign", "-G", "-W", "-p", str(other / "minisign.pub"), "-s", str(other / "minisign.key")],
                   check=True, capture_output=True)
    archive, bad = signed_folder(tmp_path, NEXT, other)
    downloads.offer(NEXT, archive, bad)
    app, fake, e = running(BV_UPDATE_YES="1")
    before = sorted(p.name for p in (tmp_path / "app").iterdir())
    dk.activate_action(e, "check-updates")
    d = app.wait_event("dialog")
    assert d["title"] == "Update" and d["buttons"] == ["OK"]
    assert d["message"].startswith("The search for updates failed:\nInstallation fehlgeschlagen: ")
    dk.press(e, "^Update$", "Return")
    assert sorted(p.name for p in (tmp_path / "app").iterdir()) == before
    assert not (tmp_path / "app.old").exists() and not (tmp_path / "app.download").exists()
    assert fake.proc.poll() is None and not fake.asked("POST", "/api/quit")
    info = invoke(fake, "update_info")
    assert info["result"].startswith("error:Installation fehlgeschlagen: ")
