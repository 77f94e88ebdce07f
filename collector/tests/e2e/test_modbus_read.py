"""Modbus reads through the collector: the libmodbus server of the test tree (checked against
mbpoll), the pool's one connection per endpoint, and a scripted peer for broken answers."""

from __future__ import annotations

import concurrent.futures as cf

import pytest

from bvtest import modbus as mb

EXC2 = "Diese Registeradresse gibt es am Gerät nicht (Ausnahme 2)"
EXC11 = "Gateway: Gerät mit dieser Unit-ID antwortet nicht (Ausnahme 11)"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """The libmodbus server on 127.0.0.1:502: unit 1 registers, inputs, coils and discrete inputs."""
    m = mb.write_map(tmp_path_factory.mktemp("map") / "map.txt", mb.unit1_blocks())
    s = mb.Server(m, "127.0.0.1", 502)
    yield s
    s.close()


def read(c, **body):
    r = c.post("/api/modbus/read", json=body)
    return r.status, r.json() if r.header("Content-Type", ) and "json" in r.header("Content-Type") else r.text


def ok_values(c, **body) -> list[int]:
    status, j = read(c, **body)
    assert status == 200 and list(j) == ["ms", "ok", "values"] and j["ok"] is True, j
    return j["values"]


@pytest.mark.parametrize("kind,addr,count", [
    ("holding", 0, 1), ("holding", 3, 125 - 3 - 25), ("input", 30000, 1), ("input", 30005, 15),
    ("coil", 0, 1), ("coil", 1, 63), ("discrete", 100, 1), ("discrete", 103, 61),
])
def test_each_kind_reads_what_mbpoll_reads(server, collector, kind, addr, count):
    if count == 1:  # port 502, unit 1 and count 1 by default, host trimmed
        got = ok_values(collector, host=" 127.0.0.1 ", addr=addr, kind=kind)
    else:
        got = ok_values(collector, host="127.0.0.1", port=502, unit=1, kind=kind, addr=addr, count=count)
    assert got == mb.mbpoll("127.0.0.1", 502, 1, kind, addr, count)
    block = next(b for b in mb.unit1_blocks() if b.kind == kind)
    assert got == block.values[addr - block.start:addr - block.start + count]


def test_refusals_and_device_errors(server, collector):
    cases = [
        # body, status, answer
        ({"host": "127.0.0.1", "kind": "holding", "addr": 100}, 200, {"error": EXC2, "ok": False}),
        ({"host": "127.0.0.1", "kind": "coil", "addr": 60, "count": 5}, 200, {"error": EXC2, "ok": False}),
        ({"host": "127.0.0.1", "unit": 9, "kind": "holding", "addr": 0}, 200, {"error": EXC11, "ok": False}),
        ({"host": "127.0.0.1", "kind": "holding", "addr": 0, "count": 0}, 200,
         {"error": "Anzahl muss zwischen 1 und 125 liegen", "ok": False}),
        ({"host": "127.0.0.1", "kind": "input", "addr": 0, "count": 126}, 200,
         {"error": "Anzahl muss zwischen 1 und 125 liegen", "ok": False}),
        ({"host": "127.0.0.1", "kind": "coil", "addr": 0, "count": 2001}, 200,
         {"error": "Anzahl muss zwischen 1 und 2000 liegen", "ok": False}),
        ({"host": "127.0.0.1", "kind": "holding", "addr": 65535, "count": 2}, 200,
         {"error": "Adresse außerhalb des Bereichs", "ok": False}),
        ({"host": "127.0.0.1/32", "kind": "holding", "addr": 0}, 400, {"error": "Ungültige Adresse"}),
        ({"host": "", "kind": "holding", "addr": 0}, 400, {"error": "Ungültige Adresse"}),
        ({"host": "wärmepumpe", "kind": "holding", "addr": 0}, 400, {"error": "Ungültige Adresse"}),
        ({"host": "no-such-host.invalid", "kind": "holding", "addr": 0}, 200,
         {"error": "Adresse no-such-host.invalid nicht gefunden", "ok": False}),
        ({"host": "127.0.0.1", "port": 1, "kind": "holding", "addr": 0}, 200,
         {"error": "Keine Verbindung zu 127.0.0.1:1 (Connection refused)", "ok": False}),
    ]
    accepts = server.accepts
    for body, status, want in cases:
        got = read(collector, **body)
        assert got == (status, want), body
        assert list(got[1]) == list(want)
    # The exceptions left the pooled connection open: a good read afterwards needs no new one.
    assert ok_values(collector, host="127.0.0.1", kind="holding", addr=5) == [mb.unit1_blocks()[0].values[5]]
    assert server.accepts == accepts + 1, server.output()


@pytest.mark.parametrize("body", [
    {"host": "127.0.0.1", "kind": "register", "addr": 0},
    {"host": "127.0.0.1", "kind": "holding", "addr": -1},
    {"host": "127.0.0.1", "kind": "holding", "addr": 0, "port": 70000},
    {"host": "127.0.0.1", "kind": "holding", "addr": 0, "unit": 256},
    {"host": "127.0.0.1", "addr": 0},
    {"kind": "holding", "addr": 0},
])
def test_malformed_bodies_are_refused_before_any_read(server, collector, body):
    status, _ = read(collector, **body)
    assert status == 422


def test_one_connection_per_endpoint_for_sequential_and_parallel_reads(server, collector):
    before = server.accepts
    want = mb.unit1_blocks()[0].values
    for i in range(100):
        assert ok_values(collector, host="127.0.0.1", kind="holding", addr=i % 90, count=3) == want[i % 90:i % 90 + 3]
    with cf.ThreadPoolExecutor(50) as ex:
        got = list(ex.map(lambda i: ok_values(collector, host="127.0.0.1", kind="holding", addr=i), range(50)))
    assert got == [[want[i]] for i in range(50)]
    assert server.accepts == before + 1, server.output()


def stale_then_right(r: mb.Req):
    return [r.registers([9], tid=(r.tid - 1) & 0xFFFF), r.registers([42])]


def answered_then_closed(r: mb.Req):
    return [r.registers([r.conn]), mb.CLOSE]


def silent_first(r: mb.Req):
    return mb.SILENT if r.conn == 1 else r.registers([7])


# Each row: the peer's script, the reads in order with what each answers, and the connections
# the peer saw in the end.
FAKE_ROWS = {
    "stale id, then the right answer": (stale_then_right, [({}, [42]), ({}, [42])], 1),
    "header length 261 twice": (lambda r: r.registers([1], length=261),
                                [({}, "Verbindung unterbrochen (ungültige Antwort)")], 2),
    "header length 1 twice": (lambda r: r.frame(b"", length=1), [({}, "Verbindung unterbrochen (ungültige Antwort)")],
                              2),
    "one-byte exception": (lambda r: r.exception(None), [({}, "Ausnahme 0 vom Gerät")], 1),
    "ten coils from one byte": (lambda r: r.frame(bytes([1, 1, 0b1010_0101])),
                                [({"kind": "coil", "count": 10}, [1, 0, 1, 0, 0, 1, 0, 1, 0, 0])], 1),
    "more registers than asked": (lambda r: r.registers([5, 6, 7]), [({"count": 2}, [5, 6])], 1),
    "fewer registers than asked": (lambda r: r.registers([5]),
                                   [({"count": 2}, "Verbindung unterbrochen (Antwort zu kurz)")], 2),
    "wrong function code": (lambda r: r.frame(bytes([4, 2, 0, 1])),
                            [({}, "Verbindung unterbrochen (unerwartete Antwort)")], 2),
    "idle connection closed by the device": (answered_then_closed, [({}, [1]), ({}, [2])], 2),
    "silence, then a fresh connection": (silent_first, [({}, "Keine Antwort von Unit-ID 1 (Zeitüberschreitung)"),
                                                        ({}, [7])], 2),
}


def test_scripted_peer(collector):
    failures = []
    for n, (name, (script, steps, conns)) in enumerate(FAKE_ROWS.items()):
        fake = mb.Fake("127.0.0.1", 1600 + n, answer=script)
        try:
            for extra, want in steps:
                body = {"host": "127.0.0.1", "port": fake.port, "kind": "holding", "addr": 10, **extra}
                status, j = read(collector, **body)
                got = j.get("values") if j.get("ok") else j.get("error")
                if (status, got) != (200, want):
                    failures.append((name, status, j, want))
            if fake.conns != conns:
                failures.append((name, "connections", fake.conns, conns))
        finally:
            fake.close()
    assert not failures


def test_transaction_ids_count_from_one_per_link(collector):
    fake = mb.Fake("127.0.0.1", 1700, holding={0: 1})
    try:
        for _ in range(3):
            read(collector, host="127.0.0.1", port=1700, kind="holding", addr=0)
        read(collector, host="127.1", port=1700, kind="holding", addr=0)  # another key, another link
        assert [r.tid for r in fake.log] == [1, 2, 3, 1]
        assert [r.conn for r in fake.log] == [1, 1, 1, 2]
    finally:
        fake.close()
