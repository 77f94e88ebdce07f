"""SunSpec discovery through the collector: the libmodbus server's SunSpec image decoded with
labels, units and scale factors, and a scripted peer for marker search, chunks and limits."""

from __future__ import annotations

import pytest

from bvtest import modbus as mb


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """127.0.0.1:502: unit 126 carries the SunSpec image at 40000, unit 1 plain registers."""
    m = mb.write_map(tmp_path_factory.mktemp("map") / "map.txt", mb.sunspec_blocks() + mb.unit1_blocks())
    s = mb.Server(m, "127.0.0.1", 502)
    yield s
    s.close()


def not_found(unit: int) -> dict:
    return {"error": f"Kein SunSpec unter Unit-ID {unit} gefunden (Kennung „SunS“ an 40000, 0 und 50000 nicht "
                     "vorhanden)", "ok": False}


def test_fixture_models_come_back_decoded(server, collector):
    want = {"ok": True, "sunspec": {"base": 40000, "models": mb.expected_models(mb.sunspec_models(), 40000),
                                    "unit": 126}}
    for body in ({"host": " 127.0.0.1 ", "unit": 126}, ["127.0.0.1", 502, 126]):
        r = collector.post("/api/modbus/sunspec", json=body)
        assert r.status == 200
        assert r.json() == want
        assert list(r.json()["sunspec"]["models"][1]["points"][0]) == ["key", "off", "sf", "type", "unit", "value"]
        assert '"value":2500.0' in r.text  # numbers are written as floating-point numbers
    # The same registers, read by mbpoll from the server.
    regs = mb.sunspec_regs(mb.sunspec_models())
    assert mb.mbpoll("127.0.0.1", 502, 126, "holding", 40000, 100) == regs[:100]


@pytest.mark.parametrize("body,status,answer", [
    ({"host": "127.0.0.1"}, 200, not_found(1)),            # unit 1: registers at 0, but no marker
    ({"host": "127.0.0.1", "unit": 5}, 200, not_found(5)),  # exception 11 at every base
    ({"host": "10.0.0.1/8"}, 400, {"error": "Ungültige Adresse"}),
])
def test_no_sunspec(server, collector, body, status, answer):
    r = collector.post("/api/modbus/sunspec", json=body)
    assert (r.status, r.json()) == (status, answer)


def walk(collector, fake):
    r = collector.post("/api/modbus/sunspec", json={"host": "127.0.0.1", "port": fake.port})
    assert r.status == 200
    return r.json()


def test_scripted_devices(collector):
    cases = []

    def case(name, setup, check):
        cases.append((name, setup, check))

    def base_50000(f):
        f.serve_regs(40000, [1, 2])
        f.serve_regs(50000, mb.sunspec_regs([mb.model_common()]))
    case("marker at 50000 after 40000 and 0 failed", base_50000,
         lambda j, f: j["sunspec"]["base"] == 50000 and f.reads()[:3] == [(40000, 2), (0, 2), (50000, 2)]
         and j["sunspec"]["models"] == mb.expected_models([mb.model_common()], 50000))

    def silent(f):
        f.answer = lambda r: mb.SILENT
    case("a silent device costs one read", silent, lambda j, f: j == not_found(1) and f.reads() == [(40000, 2)])

    def long_model(f):
        f.serve_regs(40000, mb.sunspec_regs([mb.Model(64999, list(range(300)))]))
    case("300 registers read as 125/125/50", long_model,
         lambda j, f: f.reads() == [(40000, 2), (40002, 2), (40004, 125), (40129, 125), (40254, 50), (40304, 2)]
         and j["sunspec"]["models"] == [{"addr": 40002, "id": 64999, "len": 300, "name": ""}])

    def many(f):
        f.serve_regs(40000, mb.sunspec_regs([mb.Model(64900 + i, [i]) for i in range(41)]))
    case("41 models give 40", many,
         lambda j, f: [m["id"] for m in j["sunspec"]["models"]] == [64900 + i for i in range(40)]
         and f.reads()[-1] == (40002 + 39 * 3 + 2, 1))

    failed = []
    for n, (name, setup, check) in enumerate(cases):
        fake = mb.Fake("127.0.0.1", 1800 + n)
        try:
            setup(fake)
            j = walk(collector, fake)
            if not check(j, fake):
                failed.append((name, j, fake.reads()[:8]))
        finally:
            fake.close()
    assert not failed
