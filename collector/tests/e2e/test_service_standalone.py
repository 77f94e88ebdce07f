"""Unattended operation from the command line: `--install-standalone` sets the main database up,
stops the plain collector of the data folder, installs the standalone copy and the stand-in service
manager runs it; `--uninstall-standalone` takes it away again; the copy adopts a newer source program
at start-up; and the password rules of the set-up."""

import filecmp
import os
import shutil
import sqlite3
import stat

import pytest

from bvtest import collector as bvc
from bvtest.userservice import QUIT_REQUEST, QuitCatcher, can_connect, login_cookie, password_hash
from bvtest.userservice import world  # noqa: F401 (fixture)

SERVICE_PORT = 8780
REFUSED_NO_PASSWORD = "Bitte ein Zugangskennwort angeben – ohne Kennwort wäre der Collector im Netz offen."
REFUSED_SHORT = "Bitte mindestens 6 Zeichen für das Kennwort verwenden."


@pytest.fixture
def plain(world):
    """A listener standing in for a plain collector, named by the port file."""
    catcher = QuitCatcher()
    world.port_file.write_text(str(catcher.port))
    yield catcher
    catcher.close()


def test_install_and_uninstall_from_the_command_line(world, plain):
    # Recordings of a further plant, which removal must leave alone.
    plant_db = world.db.parent / "anlagen" / "p1" / "collector.db"
    plant_db.parent.mkdir(parents=True)
    plant_db.write_bytes(b"recorded")

    r = world.run("--install-standalone", env={"BV_SETUP_PASSWORD": " geheim-123 ", "BV_PORT": str(SERVICE_PORT)})
    assert (r.returncode, r.stdout) == (0, "OK\n"), r.stderr
    assert world.setup_log.read_text() == "OK"

    # The plain collector was asked to quit.
    assert plain.received() == QUIT_REQUEST

    # Settings for a server.
    assert world.meta("access_pw") == password_hash("geheim-123")
    assert (world.meta("server_mode"), world.meta("lock_local")) == ("1", "1")
    assert world.events() == [("access", "Zugangskennwort gesetzt"),
                              ("service", "Dauerbetrieb eingerichtet (eigenständiger Collector)")]

    # The copy, where it came from, and the unit that runs it.
    binary = os.path.realpath(bvc.binary())
    assert filecmp.cmp(world.copy, binary, shallow=False)
    assert stat.S_IMODE(world.copy.stat().st_mode) == 0o755
    assert world.source_txt.read_text() == binary
    unit = world.unit.read_text()
    assert f'ExecStart="{world.copy}"' in unit
    assert f'Environment="BV_PORT={SERVICE_PORT}"' in unit
    assert f'Environment="BV_DB={world.db}"' in unit

    # The service manager runs the copy, which knows it is the service.
    bvc.wait_until(lambda: can_connect(SERVICE_PORT), timeout=20, what="the service on its port")
    pid = world.main_pid()
    assert os.path.realpath(f"/proc/{pid}/exe") == str(world.copy)
    state = bvc.request("127.0.0.1", SERVICE_PORT, "GET", "/api/service",
                        headers={"Cookie": login_cookie("geheim-123")}).json()
    assert state == {"installed": True, "program": str(world.copy), "running_as_service": True,
                     "supported": True, "translocated": False}
    ident = bvc.request("127.0.0.1", SERVICE_PORT, "GET", "/api/ident")
    assert '"product":"busvane-collector"' in ident.text and '"service":true' in ident.text

    r = world.run("--uninstall-standalone")
    assert (r.returncode, r.stdout) == (0, "OK\n"), r.stderr
    assert not world.unit.exists()
    assert not world.service_dir.exists()
    bvc.wait_until(lambda: not os.path.exists(f"/proc/{pid}"), timeout=20, what="the service to end")
    assert not can_connect(SERVICE_PORT)

    # Recordings and the password stay; server mode is off.
    assert plant_db.read_bytes() == b"recorded"
    assert world.meta("access_pw") == password_hash("geheim-123")
    assert (world.meta("server_mode"), world.meta("lock_local")) == ("0", "0")
    assert world.events()[-1] == ("service", "Dauerbetrieb entfernt")


def test_the_service_takes_over_from_a_real_plain_collector(world, start_collector):
    plain = start_collector(root=world.root, port=SERVICE_PORT)
    # The port file follows the announcement.
    bvc.wait_until(lambda: world.port_file.exists() and world.port_file.read_text() == str(SERVICE_PORT), 5)
    r = world.run("--install-standalone", env={"BV_SETUP_PASSWORD": "geheim-123", "BV_PORT": str(SERVICE_PORT)})
    assert (r.returncode, r.stdout) == (0, "OK\n"), r.stderr
    assert plain.wait_exit(timeout=10) == 0
    plain.wait_log("Beenden auf Wunsch der App")

    def service_ident():
        if not can_connect(SERVICE_PORT):
            return None
        return bvc.request("127.0.0.1", SERVICE_PORT, "GET", "/api/ident").text
    assert '"service":true' in bvc.wait_until(service_ident, timeout=20, what="the service on the port")


def test_no_lock_local_and_no_plain_collector(world):
    # No port file: nobody to stop, the set-up goes on.
    r = world.run("--install-standalone", "--no-lock-local",
                  env={"BV_SETUP_PASSWORD": "geheim-123", "BV_SERVICE_DRYRUN": "1"})
    assert (r.returncode, r.stdout) == (0, "OK\n"), r.stderr
    assert (world.meta("server_mode"), world.meta("lock_local")) == ("1", "0")
    assert world.unit.exists()


# (name, environment, stored access hash before, expected access hash after or None when refused,
#  refusal text)
PASSWORD_CASES = [
    ("five characters inside blanks", {"BV_SETUP_PASSWORD": "  abcde  "}, None, None, REFUSED_SHORT),
    ("six two-byte characters", {"BV_SETUP_PASSWORD": "äöüßéè"}, None, password_hash("äöüßéè"), None),
    ("blanks only count as none", {"BV_SETUP_PASSWORD": "   "}, None, None, REFUSED_NO_PASSWORD),
    ("empty and no terminal", {"BV_SETUP_PASSWORD": ""}, None, None, REFUSED_NO_PASSWORD),
    ("none, but a stored hash", {}, "0badc0de", "0badc0de", None),
    ("none, but BV_PASSWORD", {"BV_PASSWORD": "vom-start"}, None, password_hash("vom-start"), None),
]


@pytest.mark.parametrize("name,env,stored,expected,refusal", PASSWORD_CASES, ids=[c[0] for c in PASSWORD_CASES])
def test_password_rules(world, name, env, stored, expected, refusal):
    if stored:
        world.db.parent.mkdir(parents=True, exist_ok=True)
        with sqlite3.connect(world.db) as db:
            db.execute("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT)")
            db.execute("INSERT INTO meta VALUES('access_pw', ?)", (stored,))
    r = world.run("--install-standalone", env={"BV_SERVICE_DRYRUN": "1", **env})
    if refusal:
        assert (r.returncode, r.stdout) == (1, f"FEHLER: {refusal}\n")
        assert r.stderr.startswith(f"Error: {refusal}")
        assert world.setup_log.read_text() == f"FEHLER: {refusal}"
        assert not world.unit.exists() and not world.copy.exists()
        if world.db.exists():
            assert world.meta("server_mode") is None
        return
    assert (r.returncode, r.stdout) == (0, "OK\n"), r.stderr
    assert world.meta("access_pw") == expected
    assert world.meta("server_mode") == "1"
    assert world.unit.exists() and world.copy.exists()


def _source_program(path, version, marker):
    """A program that reports `version` and otherwise notes its pid and arguments and runs the
    collector."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'#!/bin/sh\nif [ "$1" = --version ]; then echo "{version}"; exit 0; fi\n'
                    f'echo "$$ $*" >> "{marker}"\nexec "{os.path.realpath(bvc.binary())}" "$@"\n')
    path.chmod(0o755)


@pytest.mark.parametrize("version,adopted", [(bvc.next_version(), True), (bvc.version(), False)])
def test_the_copy_adopts_a_newer_source_at_start_up(world, version, adopted):
    world.service_dir.mkdir(parents=True)
    shutil.copy2(bvc.binary(), world.copy)
    source = world.root / "neu" / "bv-collector"
    marker = world.root / "marker"
    _source_program(source, version, marker)
    world.source_txt.write_text(f"{source}\n")

    c = bvc.start(world.root, env={"BV_SERVICE_DRYRUN": "1"}, exe=str(world.copy), args=("--autostart",))
    try:
        assert c.port != 0
        if adopted:
            c.log.wait(rf"^Aktualisiert auf {version} – Neustart$", stream="stderr")
            # Replaced in place: same process, same arguments, now running the source program.
            assert marker.read_text() == f"{c.proc.pid} --autostart\n"
            assert world.copy.read_bytes() == source.read_bytes()
            assert filecmp.cmp(str(world.copy) + ".old", bvc.binary(), shallow=False)
        else:
            assert "Aktualisiert" not in c.output
            assert not marker.exists()
            assert filecmp.cmp(world.copy, bvc.binary(), shallow=False)
        assert c.get("/api/service").status == 200
    finally:
        c.stop()
