"""Checks of the end-to-end bench itself: namespace isolation, knxd as the real
peer, the fake peer, and the collector process helpers."""

from __future__ import annotations

import errno
import fcntl
import json
import os
import socket
import stat
import subprocess
from pathlib import Path

import pytest

from bvtest import collector as bvc
from bvtest import frames as F
from bvtest import knxclient, netns
from bvtest.knxclient import TunnelClient

STUB = str(Path(__file__).parent / "bvtest" / "stub_collector.py")


# ---------------------------------------------------------------- frames

@pytest.mark.parametrize("built, expected", [
    (F.group_request(F.ga("1/2/3"), 1), "1100bce000000a03010081"),
    (F.group_request(F.ga("1/2/3"), None), "1100bce000000a03010000"),
    (F.group_request(F.ga("1/2/3"), b"\x0c\x1a"), "1100bce000000a030300800c1a"),
    (F.group_write_ind(0x1105, F.ga("1/2/3"), 1), "2900bce011050a03010081"),
    (F.group_write_ind(0x1105, F.ga("1/2/3"), 1, repeated=True, hops=5), "29009cd011050a03010081"),
    (F.ldata_con(F.group_request(F.ga("1/2/3"), 1), 0x11FA, negative=True), "2e00bde011fa0a03010081"),
    (F.connect_request(("127.0.0.1", 40000), layer=F.LAYER_BUSMON),
     "06100205001a" "08017f0000019c40" "08017f0000019c40" "04048000"),
    (F.connect_response(7, 0, ("127.0.0.2", 3671), 0x11FA), "061002060014" "0700" "08017f0000020e57" "040411fa"),
    (F.connect_response(7, F.E_TUNNELLING_LAYER), "061002060008" "0729"),
    (F.connectionstate_request(7, ("127.0.0.1", 40000)), "061002070010" "0700" "08017f0000019c40"),
    (F.tunnelling_request(7, 300, b"\x2b\x00\xcc"), "06100420000d" "04072c00" "2b00cc"),
    (F.tunnelling_ack(7, 5, 0x21), "06100421000a" "04070521"),
    (F.routing_lost_message(3, body_len=2), "0610053100080400"),
    (F.busmon_frame(0x1105, F.ga("1/2/3"), F.group_write_tpdu(1)), "2b00" "bc11050a03e1" "0081" "3e"),
], ids=lambda v: v if isinstance(v, str) else "frame")
def test_frame_bytes(built, expected):
    assert built.hex() == expected


def test_frame_parsers_round_trip():
    assert (F.ga("31/7/255"), F.ga_str(0x0A03), F.pa_str(F.pa("1.1.5"))) == (0xFFFF, "1/2/3", "1.1.5")
    p = F.parse(F.connect_response(7, 0, ("127.0.0.2", 3671), 0x11FA) + b"trailing")
    assert F.parse_connect_response(p.body) == F.ConnectResponse(7, 0, ("127.0.0.2", 3671), 4, 0x11FA)
    assert [F.parse(b) for b in (b"\x06\x10\x02\x06\x00", b"\x06\x11\x02\x06\x00\x06",
                                 b"\x06\x10\x02\x06\x00\x07")] == [None, None, None]
    info = F.parse_dibs(F.default_dibs("K\xe4rnten", individual=0x1105) + F.dib_device_info(length=53))
    assert (info.name, info.individual, info.families[0x04]) == ("K\xe4rnten", 0x1105, 1)
    ld = F.parse_ldata(F.ldata(F.L_DATA_IND, 1, 2, b"\x00\x80\x0c\x1a", additional=b"\x03\x01\x00",
                               trailing=b"\xee"))
    assert (ld.additional, ld.apci, ld.data) == (b"\x03\x01\x00", 0x080, b"\x0c\x1a")


# ---------------------------------------------------------------- namespace

def test_namespace_has_only_loopback_and_no_way_out():
    assert netns.current_ns() != netns._HOST_NS
    assert netns.interfaces() == ["lo"]
    assert all(" dev lo " in r + " " for r in netns.routes())
    assert not any(r.startswith("default") for r in netns.routes())
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        with pytest.raises(OSError) as e:
            s.connect(("192.0.2.1", 3671))
        assert e.value.errno == errno.ENETUNREACH


def test_fresh_namespace_forgets_added_addresses(fresh_netns):
    netns.add_lo_addr("10.77.1.1/32")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("10.77.1.1", 0))
    netns.enter_fresh()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s, pytest.raises(OSError):
        s.bind(("10.77.1.1", 0))


def test_peer_namespace_is_reached_over_veth_only(peer_ns):
    peer = peer_ns()
    netns.assert_isolated()
    assert "10.77.0.2/24" in peer.run("ip", "-4", "addr").stdout
    remote = peer.socket()
    remote.bind(("10.77.0.2", 9999))
    remote.settimeout(3)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as local:
        local.bind(("10.77.0.1", 0))
        local.sendto(b"ping", ("10.77.0.2", 9999))
        data, src = remote.recvfrom(64)
        assert (data, src) == (b"ping", local.getsockname())
    # 10.77.0.2 is not an address of our own namespace
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s, pytest.raises(OSError):
        s.bind(("10.77.0.2", 0))
    remote.close()


# ---------------------------------------------------------------- knxd

def test_knxd_answers_description_and_search(knxd):
    info = knxd.describe()
    assert info.name == "busvane-test"
    assert info.families.get(0x04) and info.families.get(0x05)
    (endpoint, found), = knxclient.search(timeout=0.7)
    assert endpoint == ("127.0.0.1", 3671)
    assert found.name == "busvane-test"


@pytest.mark.parametrize("value, small, data", [(1, 1, b""), (b"\x0c\x1a", None, b"\x0c\x1a")])
def test_knxtool_injection_arrives_as_routing_indication(knxd, mcast_listener, value, small, data):
    knxd.group_write("1/2/3", value)
    p, src = mcast_listener.recv(F.ROUTING_INDICATION)
    ld = F.parse_ldata(p.body)
    assert (ld.code, ld.dst, ld.is_group, ld.apci & 0x3C0) == (F.L_DATA_IND, F.ga("1/2/3"), True, 0x080)
    assert (ld.small if small is not None else None, ld.data) == (small, data)


@pytest.mark.parametrize("layer", [F.LAYER_BUSMON, F.LAYER_LINK])
def test_knxd_tunnel_delivers_injected_telegrams(knxd, layer):
    with TunnelClient() as c:
        r = c.connect(layer)
        assert (r.status, r.crd_type) == (0, F.TUNNEL_CONNECTION)
        knxd.group_write("1/2/3", 1)
        t = c.recv_tunnelling()
        if layer == F.LAYER_BUSMON:
            assert t.cemi[0] == F.L_BUSMON_IND
        else:
            ld = F.parse_ldata(t.cemi)
            assert (ld.code, ld.dst, ld.small) == (F.L_DATA_IND, F.ga("1/2/3"), 1)
        assert c.heartbeat() == 0
        assert c.disconnect() == 0


def test_knxd_link_tunnel_sends_to_the_bus_and_confirms(knxd):
    with knxd.monitor() as mon, TunnelClient() as c:
        c.connect(F.LAYER_LINK)
        ack = c.send_tunnelling(F.group_request(F.ga("1/2/5"), 1))
        assert (ack.channel, ack.seq, ack.status) == (c.channel, 0, 0)
        con = c.recv_ldata(want=lambda ld: ld.code == F.L_DATA_CON)
        assert (con.dst, con.negative) == (F.ga("1/2/5"), False)
        mon.wait(r"to 1/2/5 .*GroupValue_Write")


def test_knxd_drops_silent_client_after_heartbeat_timeout(start_knxd):
    start_knxd(heartbeat_timeout=1)
    with TunnelClient() as c:
        c.connect()
        p = c.recv(F.DISCONNECT_REQUEST, timeout=5)
        assert p.body[0] == c.response.channel
        assert c.heartbeat() == F.E_CONNECTION_ID


def test_knxd_pause_resume_and_restart(knxd):
    with TunnelClient() as c:
        c.connect()
        knxd.pause()
        with pytest.raises(TimeoutError):
            c.heartbeat(timeout=0.5)
        knxd.resume()
        assert c.recv(F.CONNECTIONSTATE_RESPONSE).body[1] == 0  # the queued request is answered
        knxd.restart()
        assert c.heartbeat() == F.E_CONNECTION_ID  # the new knxd does not know the channel


# ---------------------------------------------------------------- fake peer

def test_fake_peer_connects_with_separate_data_endpoint(start_fake_peer):
    peer = start_fake_peer(data_port=0)
    assert peer.data != peer.control
    with TunnelClient("127.0.0.2") as c:
        r = c.connect(F.LAYER_BUSMON)
        assert (r.status, r.channel, r.data, r.individual) == (0, 7, peer.data, peer.tunnel_pa)
        req = peer.wait(F.CONNECT_REQUEST)[0]
        assert F.parse_connect_request(req.body).layer == F.LAYER_BUSMON

        seq = peer.send_group_write("1/2/3", 1)
        t = c.recv_tunnelling()
        assert (t.channel, t.seq) == (7, seq)
        assert peer.wait_ack(seq).status == 0
        assert peer.received(F.TUNNELLING_ACK)[0].via == "data"

        ack = c.send_tunnelling(F.group_request(F.ga("1/2/3"), b"\x0c\x1a"))
        assert ack.status == 0
        con = c.recv_ldata()
        assert (con.code, con.src, con.dst, con.negative, con.data) == (
            F.L_DATA_CON, peer.tunnel_pa, F.ga("1/2/3"), False, b"\x0c\x1a")
        assert c.heartbeat() == 0
        assert c.disconnect() == 0
    assert peer.unacked() == []


def test_fake_peer_refuses_busmonitor_and_accepts_link_layer(fake_peer):
    fake_peer.refuse_layers[F.LAYER_BUSMON] = F.E_TUNNELLING_LAYER
    with TunnelClient("127.0.0.2") as c:
        assert (c.connect(F.LAYER_BUSMON).status, c.channel) == (F.E_TUNNELLING_LAYER, None)
        assert c.connect(F.LAYER_LINK).status == 0
    layers = [F.parse_connect_request(r.body).layer for r in fake_peer.received(F.CONNECT_REQUEST)]
    assert layers == [F.LAYER_BUSMON, F.LAYER_LINK]


def test_fake_peer_nat_answer_and_crd_less_response(fake_peer):
    fake_peer.data_endpoint = ("0.0.0.0", 0)
    fake_peer.crd = False
    with TunnelClient("127.0.0.2") as c:
        r = c.connect()
        assert (r.data, r.individual) == (("0.0.0.0", 0), None)
        assert c.data_ep == ("127.0.0.2", 3671)


def test_fake_peer_scripted_sequences_and_bus_acks(fake_peer):
    with TunnelClient("127.0.0.2") as c:
        c.connect()
        sent = [fake_peer.send_group_write("1/2/3", 1, seq=5),
                fake_peer.send_group_write("1/2/3", 1, seq=5),       # repetition
                fake_peer.send_group_write("1/2/3", 2, seq=9),       # jump
                fake_peer.send_bus_ack(F.NAK),
                fake_peer.send_tunnelling(F.group_write_ind(1, 2, 3), channel=99)]  # foreign channel
        got = [c.recv_tunnelling() for _ in sent]
        assert [(t.channel, t.seq) for t in got] == [(7, 5), (7, 5), (7, 9), (7, 10), (99, 11)]
        assert got[3].cemi == bytes([F.L_BUSMON_IND, 0, F.NAK])
        fake_peer.wait(F.TUNNELLING_ACK, count=5)
        assert len(fake_peer.acked(5)) == 2


def test_fake_peer_rules_drop_delay_custom_and_malformed(fake_peer):
    fake_peer.rule(F.CONNECT_REQUEST, drop=1)
    fake_peer.rule(F.CONNECTIONSTATE_REQUEST, delay=0.3)
    fake_peer.rule(F.DESCRIPTION_REQUEST,
                   lambda peer, rx: peer.reply(rx, F.description_response(F.default_dibs("custom"))))
    with TunnelClient("127.0.0.2") as c:
        with pytest.raises(TimeoutError):
            c.connect(timeout=0.5)
        assert c.connect().status == 0
        with pytest.raises(TimeoutError):  # the answer is held back 0.3 s
            c.heartbeat(timeout=0.1)
        assert c.recv(F.CONNECTIONSTATE_RESPONSE).body[1] == 0
        fake_peer.send(b"\x06\x10\x04")                      # malformed: too short
        fake_peer.send(F.frame(F.TUNNELLING_REQUEST)[:-1] + b"\xff")  # total length lies
        with pytest.raises(TimeoutError):
            c.recv(timeout=0.3)
        c.send(b"garbage")
        fake_peer.wait(pred=lambda r: r.packet is None)
    assert knxclient.describe("127.0.0.2").name == "custom"
    assert [r.dropped for r in fake_peer.received(F.CONNECT_REQUEST)] == [True, False]


def test_fake_peer_answers_search_and_sends_routing_frames(start_fake_peer, mcast_listener):
    peer = start_fake_peer(multicast=True)
    (endpoint, info), = knxclient.search(timeout=0.7)
    assert (endpoint, info.name) == (peer.control, "fake-knx")
    for frame in (F.routing_lost_message(3, body_len=2), F.routing_busy(),
                  F.routing_indication(F.group_write_ind(0x1101, F.ga("1/2/3"), 1))):
        peer.send_multicast(frame)
        p, _ = mcast_listener.recv(F.parse(frame).service)  # the search request went there too
        assert p.raw == frame


def test_fake_peer_in_peer_namespace(peer_ns, start_fake_peer):
    ns = peer_ns()
    peer = start_fake_peer("10.77.0.2", make_socket=ns.socket)
    with TunnelClient("10.77.0.2", local="10.77.0.1") as c:
        assert c.connect().status == 0
    assert peer.received(F.CONNECT_REQUEST)[0].src[0] == "10.77.0.1"


# ---------------------------------------------------------------- collector helpers

@pytest.fixture
def stub(tmp_path):
    os.chmod(STUB, os.stat(STUB).st_mode | stat.S_IXUSR)
    return STUB


def test_collector_helper_starts_with_private_folders(start_collector, stub, tmp_path):
    c = start_collector({"BV_EXTRA": "x", "BV_SERVICE_DRYRUN": None}, exe=stub)
    assert c.port > 0 and c.running()
    r = c.get("/echo", headers={"Origin": "http://evil.example"})
    assert r.status == 200
    env, headers = r.json()["env"], r.json()["headers"]
    assert Path(env["BV_DB"]) == c.db and c.db.parent.is_dir()
    for k in ("HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "TMPDIR"):
        assert Path(env[k]).is_relative_to(tmp_path), k
    assert env["BV_EXTRA"] == "x" and "BV_SERVICE_DRYRUN" not in env
    assert headers["Origin"] == "http://evil.example"
    assert "Content-Type" not in headers
    r = c.post("/echo", {"a": 1})
    assert (r.json()["body"], r.json()["headers"]["Content-Type"]) == ('{"a": 1}', "application/json")
    assert c.request("POST", "/echo", body="x", headers={"Host": "rebind.example"}).json()["headers"]["Host"] \
        == "rebind.example"
    assert (c.get("/status/422").status, c.get("/status/422").json()) == (422, {"error": "as asked"})
    c.wait_log(r"request: .*/status/422")
    assert c.stop() != 0 or not c.running()


def test_collector_helper_websocket(collector_stub):
    ws = collector_stub.ws()
    assert json.loads(ws.recv()) == {"hello": "bench"}
    ws.send("ping")
    assert ws.recv() == "ping"
    ws.close()


@pytest.fixture
def collector_stub(start_collector, stub):
    return start_collector(exe=stub)


def test_collector_helper_reports_early_exit(start_collector, stub):
    with pytest.raises(RuntimeError, match="no such plant"):
        start_collector({"STUB_FAIL": "no such plant"}, exe=stub)


def test_collector_binary_comes_from_environment(monkeypatch):
    monkeypatch.delenv("BV_COLLECTOR", raising=False)
    with pytest.raises(RuntimeError, match="BV_COLLECTOR"):
        bvc.binary()


# ---------------------------------------------------------------- systemctl stand-in

STAND_IN_UNIT = "bv-selfcheck.service"


def stand_in(tmp_path):
    """(run(*args) -> CompletedProcess, state folder) for the stand-in with a unit running sleep.
    Each call runs in a session of its own: a stand-in that signalled its process group would end
    itself (status -15 or -1), never this test."""
    env = bvc.base_env(tmp_path)
    env["BV_SYSTEMCTL_LOG"] = str(tmp_path / "systemctl.log")
    units = Path(env["XDG_CONFIG_HOME"]) / "systemd" / "user"
    units.mkdir(parents=True)
    (units / STAND_IN_UNIT).write_text("[Service]\nExecStart=/bin/sleep 600\n")
    exe = str(Path(__file__).parent / "stand-in" / "systemctl")

    def run(*args):
        return subprocess.run([exe, "--user", *args], env=env, capture_output=True, text=True, timeout=60,
                              start_new_session=True)
    return run, Path(env["BV_SYSTEMCTL_LOG"] + ".state")


@pytest.mark.parametrize("content", ["", "0", "-999999", "x"])
@pytest.mark.parametrize("held", [False, True])
def test_stand_in_signals_no_pid_it_did_not_read_as_positive(tmp_path, content, held):
    run, state = stand_in(tmp_path)
    lock = state / "run" / f"{STAND_IN_UNIT}.lock"
    lock.parent.mkdir(parents=True)
    lock.write_text(content)
    with open(lock) as f:
        if held:
            fcntl.flock(f, fcntl.LOCK_EX)
        for verb in ("stop", "restart", "stop"):
            r = run(verb, STAND_IN_UNIT)
            assert r.returncode == 0, (verb, r.returncode, r.stderr)


def test_stand_in_starts_restarts_and_stops_a_unit(tmp_path):
    run, state = stand_in(tmp_path)
    main = lambda: int(run("show", "-p", "MainPID", "--value", STAND_IN_UNIT).stdout.strip() or 0)
    assert run("start", STAND_IN_UNIT).returncode == 0
    first = main()
    assert first > 0
    assert run("restart", STAND_IN_UNIT).returncode == 0
    second = main()
    assert second > 0 and second != first
    assert run("stop", STAND_IN_UNIT).returncode == 0
    assert main() == 0 and run("is-active", STAND_IN_UNIT).returncode == 3
    events = (state / f"{STAND_IN_UNIT}.events").read_text().split("\n")
    assert events[:4] == [f"start {first}", "stopped", f"start {second}", "stopped"]
