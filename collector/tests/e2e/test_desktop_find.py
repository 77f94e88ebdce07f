"""The desktop program's search for a collector, driven through bv-desktop-probe: the real
bv-collector and stand-ins (other versions, a service behind the stand-in systemctl, a foreign
token, a port answered on [::1] only, programs that never announce a port). Each test runs in a
network namespace of its own, so the fixed ports 8780..8789 are the test's alone."""

from __future__ import annotations

import json
import re
import subprocess
from pathlib import Path

import pytest

from bvtest import collector as bvc
from bvtest import desktop as dk

VERSION = bvc.version()
OLDER = "0.1.0"
NEWER = bvc.next_version()


@pytest.fixture
def e(tmp_path, fresh_netns):
    return dk.env(tmp_path)


@pytest.fixture
def fakes(e, tmp_path):
    made: list[dk.Fake] = []

    def start(*args: str) -> dk.Fake:
        f = dk.Fake(e, tmp_path / f"fake{len(made) + 1}.log", *args)
        made.append(f)
        return f

    yield start
    for f in made:
        f.stop()


@pytest.fixture
def probes():
    made: list[dk.Probe] = []

    def start(e, program) -> dk.Probe:
        p = dk.Probe(e, program)
        made.append(p)
        return p

    yield start
    for p in made:
        if p.proc.poll() is None and p.result.get("child"):
            p.stop_child()
        p.leave()


def write_port_file(e, port: int) -> None:
    dk.port_file(e).parent.mkdir(parents=True, exist_ok=True)
    dk.port_file(e).write_text(f"{port}\n")


def service_unit(e, tmp_path: Path, port: int) -> None:
    """A unit for the collector's service whose first run is an older stand-in and every later run
    the real collector as the service (the job-name variable set), on `port`."""
    runs = tmp_path / "service-runs"
    starter = dk.script(tmp_path / "service-start", f"""
n=$(cat {runs} 2>/dev/null || echo 0); echo $((n+1)) > {runs}
if [ "$n" = 0 ]; then exec /usr/bin/python3 {dk.IDENTFAKE} --port {port} --service --version {OLDER} --log {tmp_path}/service.log; fi
exec {bvc.binary()}
""")
    unit_dir = Path(e["XDG_CONFIG_HOME"]) / "systemd" / "user"
    unit_dir.mkdir(parents=True, exist_ok=True)
    env_lines = "".join(f"Environment={k}={e[k]}\n" for k in ("HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                                              "XDG_CONFIG_HOME", "BV_SERVICE_DRYRUN"))
    (unit_dir / "de.busvane.collector.service").write_text(
        "[Service]\n" f"ExecStart={starter}\n" "Environment=XPC_SERVICE_NAME=de.busvane.collector\n"
        f"Environment=BV_PORT={port}\n" + env_lines + "Restart=always\nRestartSec=0.2\n")


# ---- the decision table -------------------------------------------------------------------------

CASES = [
    # (name, found where, ident arguments of the stand-in, kept?, restarted?)
    ("same version", "port file", ("--version", VERSION), True, False),
    ("newer service", "port file", ("--version", NEWER, "--service"), True, False),
    ("same version on the scan", "scan", ("--version", VERSION), True, False),
    ("newer service on the scan", "scan", ("--version", NEWER, "--service"), True, False),
    ("plain older collector", "port file", ("--version", OLDER), False, False),
    ("plain newer collector", "scan", ("--version", NEWER), False, False),
]


@pytest.mark.parametrize("name,where,ident,kept,_", CASES, ids=[c[0] for c in CASES])
def test_found_collector_is_kept_or_asked_to_quit(e, fakes, probes, name, where, ident, kept, _):
    fake = fakes("--port", "8784", *ident)
    if where == "port file":
        write_port_file(e, fake.port)
    probe = probes(e, bvc.binary())
    assert probe.result["ok"], probe.result
    log = dk.app_log_lines(e)
    if kept:
        assert probe.result == {"ok": True, "port": fake.port, "child": None}
        assert not fake.asked("POST", "/api/quit")
        found = ("Port 8784 (aus collector.port): Busvane Collector gefunden → verwende ihn" if where == "port file"
                 else "Port 8784: Busvane Collector gefunden → verwende ihn")
        assert found in log
        # Found through the port file: the scan never runs.
        if where == "port file":
            assert not [ln for ln in log if re.match(r"Port \d+: (belegt|Busvane Collector gefunden)", ln)], log
        assert dk.systemctl_calls(e) == []
    else:
        # Asked to quit, the search went on and ended in an own start.
        assert fake.asked("POST", "/api/quit")
        assert "Port 8784: veralteter Collector ohne Dienst → wird beendet" in log
        assert probe.result["child"]
        assert f"Port {probe.result['port']}: eigener Collector antwortet → verwende ihn" in log
        assert fake.proc.wait(5) == 0


def test_older_service_is_restarted_and_then_used_on_the_port_file_port(e, tmp_path, probes):
    service_unit(e, tmp_path, 8786)
    subprocess.run(["systemctl", "--user", "start", "de.busvane.collector.service"], env=e, check=True)
    bvc.wait_until(lambda: dk.run_probe(e, "ident", "8786")["reply"], 10, what="the older service")
    write_port_file(e, 8786)

    probe = probes(e, bvc.binary())
    assert probe.result == {"ok": True, "port": 8786, "child": None}
    log = dk.app_log_lines(e)
    assert "Port 8786: Hintergrunddienst mit älterer Version → Neustart des Dienstes" in log
    assert f"Port 8786: Dienst läuft jetzt mit Version {VERSION}" in log
    assert ["--user", "restart", "de.busvane.collector.service"] in dk.systemctl_calls(e)
    reply = dk.run_probe(e, "ident", "8786")["reply"]
    assert '"service":true' in reply and f'"version":"{VERSION}"' in reply
    subprocess.run(["systemctl", "--user", "stop", "de.busvane.collector.service"], env=e, check=True)


def test_nothing_found_starts_own_collector_with_its_token(e, probes):
    probe = probes(e, bvc.binary())
    r = probe.result
    assert r["ok"] and r["child"], r
    # A fresh data folder: the first start writes the port file.
    assert dk.port_file(e).read_text().strip() == str(r["port"])
    reply = dk.run_probe(e, "ident", str(r["port"]))["reply"]
    assert '"token":"' in reply and '"token":""' not in reply
    with open(f"/proc/{r['child']}/environ", "rb") as f:
        child_env = dict(kv.split(b"=", 1) for kv in f.read().split(b"\0") if b"=" in kv)
    assert child_env[b"BV_PORT"] == b"0" and b"BV_FRESH" not in child_env
    assert f'"token":"{child_env[b"BV_TOKEN"].decode()}"' in reply
    assert f"Port {r['port']}: eigener Collector antwortet → verwende ihn" in dk.app_log_lines(e)


def test_port_answered_on_ipv6_only_is_skipped(e, fakes, probes):
    fakes("--port", "8783", "--ipv6-only", "--version", VERSION)
    probe = probes(e, bvc.binary())
    assert probe.result["ok"] and probe.result["child"]
    assert "Port 8783: belegt von einem anderen Programm (IPv4: false, IPv6: true) → übersprungen" in \
        dk.app_log_lines(e)


# ---- own starts that fail -----------------------------------------------------------------------

def test_failed_first_start_deletes_port_file_and_retries_fresh(e, tmp_path, probes):
    calls = tmp_path / "calls"
    program = dk.script(tmp_path / "bv-collector", f"""
echo "start BV_FRESH=${{BV_FRESH-unset}} portfile=$([ -e {dk.port_file(e)} ] && echo yes || echo no)" >> {calls}
[ -e {tmp_path}/second ] && exec {bvc.binary()}
touch {tmp_path}/second; exit 3
""")
    write_port_file(e, 8799)  # names a port where nothing listens
    probe = probes(e, program)
    assert probe.result["ok"] and probe.result["child"], probe.result
    assert calls.read_text().splitlines() == ["start BV_FRESH=unset portfile=yes", "start BV_FRESH=1 portfile=no"]
    log = dk.app_log_lines(e)
    assert any(ln.startswith("Erster Versuch fehlgeschlagen: ") and ln.endswith("→ neuer Versuch mit frischem Port")
               for ln in log), log


FAILING = [
    # (name, program body, error of the second attempt)
    ("foreign token", "exec /usr/bin/python3 {fake} --token someone-else --version {v}",
     "Port {port} is not answered by the started Collector. A firewall or proxy rule may be redirecting local "
     "connections."),
    ("no announcement", "echo starting; exec 1>&-; sleep 30", "The Collector did not report a port"),
    ("exits at once", "echo BV_LISTENING 8788; exit 7", "The Collector exited immediately (exit status: 7)"),
    ("missing program", None, "The Collector could not be started: No such file or directory"),
]


@pytest.mark.parametrize("name,body,error", FAILING, ids=[f[0] for f in FAILING])
def test_own_start_failures_are_reported_in_english(e, tmp_path, probes, name, body, error):
    program = tmp_path / "bv-collector"
    if body is not None:
        dk.script(program, body.format(fake=dk.IDENTFAKE, v=VERSION) + "\n")
    probe = probes(e, program)
    assert not probe.result["ok"]
    if "{port}" in error:
        port = int(dk.app_log_lines(e)[-1].split()[1].rstrip(":"))
        error = error.format(port=port)
        assert f"Port {port}: es antwortet ein anderer Collector (Token passt nicht)" in dk.app_log_lines(e)
    assert probe.result["error"] == error


# ---- stopping the own collector -----------------------------------------------------------------

def test_own_collector_is_asked_to_quit_before_it_is_killed(e, tmp_path, probes):
    probe = probes(e, bvc.binary())
    assert probe.result["child"]
    assert probe.stop_child() == {"stopped": True, "status": "exit status: 0"}
    # A child that ignores the request is killed after the grace time.
    stubborn = dk.script(tmp_path / "stubborn", f"exec /usr/bin/python3 {dk.IDENTFAKE} --token-env --ignore-quit "
                                                 f"--version {VERSION} --log {tmp_path}/stubborn.log\n")
    probe = probes(e, stubborn)
    assert probe.result["child"]
    assert probe.stop_child() == {"stopped": True, "status": "signal: 9"}
    assert any(r["path"] == "/api/quit" for r in map(json.loads, (tmp_path / "stubborn.log").read_text().splitlines()))
