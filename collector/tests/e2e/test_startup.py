"""Start-up of the real collector: command line, port rules, announcement, port file, bind address,
one collector per data folder, start-up errors."""

import socket
import subprocess

import pytest

from bvtest import collector as bvc
from bvtest import knxclient
from bvtest import plantdb


def port_file(c):
    return c.data_dir / "collector.port"


def can_connect(host, port):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def test_fixed_port_is_announced_once_and_written(start_collector):
    c = start_collector(port=8780)
    assert c.port == 8780
    # The port file follows the announcement line.
    bvc.wait_until(lambda: port_file(c).exists() and port_file(c).read_bytes() == b"8780", 5)
    c.wait_log(r"Busvane Collector 0\.1\.44 – Oberfläche: http://127\.0\.0\.1:8780")
    assert c.output.count("BV_LISTENING") == 1


@pytest.mark.parametrize("value", ["abc", "65536", "-1", " 8780", "8780 ", ""])
def test_unusable_port_values_listen_on_8780(start_collector, value):
    c = start_collector(env={"BV_PORT": value})
    assert c.port == 8780


def test_plus_sign_before_port_is_accepted(start_collector):
    c = start_collector(env={"BV_PORT": "+8791"})
    assert c.port == 8791


def test_port_zero_reuses_the_port_file_unless_fresh(start_collector, tmp_path):
    root = tmp_path / "reuse"
    first = start_collector(root=root, env={"BV_FRESH": None})
    used = first.port
    assert used != 0
    first.stop()
    # Blanks and a line end around the stored number are fine.
    (root / "data" / "collector.port").write_text(f"  {used}\n")
    again = start_collector(root=root, env={"BV_FRESH": None})
    assert again.port == used
    again.stop()

    # BV_FRESH set, even empty: the file is not read.
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        (root / "data" / "collector.port").write_text(str(used))
        fresh = start_collector(root=root, env={"BV_FRESH": ""})
        assert fresh.port != 0
        fresh.stop()


def test_port_zero_falls_back_when_the_stored_port_is_busy(start_collector, tmp_path):
    root = tmp_path / "busy"
    (root / "data").mkdir(parents=True)
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        busy = holder.getsockname()[1]
        (root / "data" / "collector.port").write_text(str(busy))
        c = start_collector(root=root, env={"BV_FRESH": None})
        assert c.port not in (0, busy)
        # The file is replaced right after the announcement line.
        bvc.wait_until(lambda: (root / "data" / "collector.port").read_text() == str(c.port), 5)
        assert "Error" not in c.output


@pytest.mark.parametrize("case", ["busy port", "database is a folder"])
def test_start_up_errors_name_what_failed(tmp_path, case):
    root = tmp_path / "c"
    with socket.socket() as holder:
        env = {}
        if case == "busy port":
            holder.bind(("0.0.0.0", 8780))
            holder.listen()
            named = ["Port 8780", "BV_PORT", "Address already in use"]
        else:
            db = root / "data" / "collector.db"
            db.mkdir(parents=True)
            env["BV_DB"] = str(db)
            named = [str(db), "unable to open database file"]
        c = bvc.start(root, env, port=8780, wait_listening=False)
        rc = c.wait_exit(10)
    assert rc == 1
    err = c.log.text("stderr")
    assert err.startswith("Error: ")
    assert all(part in err for part in named), err
    if case == "busy port":
        assert "BV_LISTENING" not in c.output
        assert not (c.data_dir / "collector.port").exists()


def test_first_start_in_a_fresh_folder_writes_the_port_file(start_collector, tmp_path):
    db = tmp_path / "fresh" / "not" / "yet" / "collector.db"
    c = start_collector(env={"BV_DB": str(db)})
    bvc.wait_until(lambda: (db.parent / "collector.port").exists()
                   and (db.parent / "collector.port").read_text() == str(c.port), 5, what="the port file")


def test_bind_address_parsed_strictly(start_collector):
    c = start_collector(env={"BV_BIND": "127.0.0.2"})
    assert can_connect("127.0.0.2", c.port)
    assert not can_connect("127.0.0.1", c.port)
    # The info line names 127.0.0.1 whatever the bind address.
    c.wait_log(rf"http://127\.0\.0\.1:{c.port}")
    for value in ("localhost", "::1", "127.000.0.1", "127.0.0.1 "):
        other = start_collector(env={"BV_BIND": value})
        assert can_connect("127.0.0.1", other.port), value
        assert can_connect("127.0.0.3", other.port), value
        other.stop()


@pytest.mark.parametrize("args,env", [
    (["--version"], {}),
    (["--install-standalone", "--version"], {}),
    (["--uninstall-standalone", "--version", "--install-standalone"], {}),
    (["--version"], {"BV_GUI_SETUP": "1 "}),
    (["-psn_0_1234", "--version"], {"BV_GUI_SETUP": "1"}),
])
def test_version_wins_over_other_switches(tmp_path, args, env):
    full = bvc.base_env(tmp_path)
    full.update(env)
    r = subprocess.run([bvc.binary(), *args], env=full, capture_output=True, text=True, timeout=20,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0
    assert r.stdout == bvc.version() + "\n"
    assert not (tmp_path / "data" / "collector.port").exists()


def test_a_second_collector_on_the_same_folder_ends_and_the_first_records_on(start_collector, tmp_path):
    root = tmp_path / "shared"
    plantdb.store_iface(root / "data" / "collector.db", "127.0.0.1", mode="routing")
    first = start_collector(root=root)
    plantdb.wait_event(first.db, "connect")
    second = start_collector(root=root, port=0, wait_listening=False)
    # Telegrams while the second one waits for the folder: recorded once, by the first.
    sent = knxclient.routing_burst(50, 0)
    assert second.wait_exit(timeout=15) == 1
    err = second.log.text("stderr")
    assert err.startswith("Error: ") and str(first.data_dir) in err and "anderen Collector" in err, err
    assert "BV_LISTENING" not in second.output
    assert (first.data_dir / "collector.port").read_text() == str(first.port)
    sent += knxclient.routing_burst(50, 1)
    plantdb.wait_telegrams(first.db, len(sent))
    assert first.get("/api/status").status == 200
    assert first.post("/api/quit").status == 200
    assert first.wait_exit(timeout=10) == 0
    assert sorted(r.dst for r in plantdb.telegrams(first.db)) == sorted(sent)
    assert [k for k, _ in plantdb.events(first.db) if k == "connect"] == ["connect"]
