"""The Modbus view in headless Chromium against the real collector and libmodbus servers inside
this file's namespace: its loopback carries 10.66.0.1/24, SunSpec devices on 10.66.0.7:502 and
10.66.0.8:502 (unit 126) and a plain one on 10.66.0.12:1502 (unit 1)."""

from __future__ import annotations

import pytest

from bvtest import modbus as mb
from bvtest import netns
from bvtest.browser import run as run_browser


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    netns.assert_isolated()
    netns.add_lo_addr("10.66.0.1/24")
    d = tmp_path_factory.mktemp("maps")
    sunspec = mb.write_map(d / "sunspec.txt", mb.sunspec_blocks())
    made = [mb.Server(sunspec, "10.66.0.7", 502), mb.Server(sunspec, "10.66.0.8", 502),
            mb.Server(mb.write_map(d / "plain.txt", mb.unit1_blocks()), "10.66.0.12", 1502)]
    yield made
    for s in reversed(made):
        s.close()


def test_modbus_view(servers, start_collector, page_file):
    c = start_collector(env={"BV_UI": page_file})
    r = c.request("PUT", "/api/project", json={"version": 1, "savedAt": 1, "project": {"name": "Haus"}})
    assert r.status < 300, r
    netns.assert_isolated()  # the page scans: never outside this namespace
    r = run_browser("plants_browser.mjs", "modbus", url=c.url)
    assert r["errors"] == []
    assert r["empty"].startswith("Gerät suchen oder links von Hand eintragen.")
    # scan: three found devices, none saved yet
    assert len(r["found"]) == 3 and all("neu gefunden" in f for f in r["found"])
    assert "Busvane Test SV-3000 10.66.0.7:502 · Unit 126 SunSpec" in r["found"][0]
    assert "10.66.0.12:1502 · Unit 1 ohne SunSpec" in r["found"][2]
    assert r["nets"] == "Gesucht in 10.66.0.x auf den Ports 502, 1502 und 6607."
    # SunSpec: every model but the common one, values scaled and with units
    assert r["models"][0].startswith("Wechselrichter dreiphasig Modell 103 · ab 40070")
    assert len(r["models"]) == 3
    assert r["inverter"][0][:4] == ["Leistung AC", "2\u00a0500 W", "40084", "int16"]
    assert r["inverter"][3][:4] == ["Strom AC", "12,34 A", "40072", "uint16 · ×10⁻²"]
    assert "10.66.0.7:502 · Unit-ID 126 · SN SN0042 · Firmware 1.2.3" in r["head"]
    # the point in the reader: holding register 40072, factor 0,01
    assert r["reader"] == {"addr": "40072", "factor": "0,01", "type": "u16"}
    assert r["readRows"] == [["40072", "04D2", "12,34"]]
    assert r["watch"] == [["Strom", "03 · 40072 · uint16 · ×0,01", "12,34", "×"]]
    assert r["dialogs"][0] == {"type": "prompt", "message": "Name für die Merkliste", "value": "Register 40072"}
    # the plain device: the reader only; three registers give one uint32
    assert r["plainTabs"] == 0
    regs = [(i * 37 + 11) & 0xFFFF for i in range(3)]
    assert r["u32"] == [["0–1", f"{regs[0]:04X} {regs[1]:04X}", f"{regs[0] << 16 | regs[1]:,}".replace(",", "\u00a0")]]
    assert (regs[1] << 16 | regs[0]) * 0.5 == 1_572_869.5
    assert r["u32le"] == [["0–1", f"{regs[0]:04X} {regs[1]:04X}", "1\u00a0572\u00a0869,5"]]
    assert r["readsForRedecode"] == 0
    assert r["badAddr"] == "Bitte eine Registeradresse eintragen."
    # after the reload: the saved devices and the watch list with a fresh value
    assert [d.split(" ")[0] for d in r["devsAfterReload"]] == ["Busvane", "Modbus-Gerät"]
    assert r["watchAfterReload"] == r["watch"]
    assert r["loading"] == "Lese SunSpec-Modelle …"
    # the held answer of the first device never shows for the second
    assert "10.66.0.8:502 · Unit-ID 126" in r["second"]["head"]
    assert r["second"]["first"][:2] == ["Leistung AC", "2\u00a0500 W"]
    assert r["late"] is False
    assert r["dialogs"][1] == {"type": "alert", "message": "Bitte Adresse, Port (1–65535) und Unit-ID (0–255) prüfen.",
                               "value": ""}
    saved = r["saved"]
    assert [(d["host"], d["port"], d["unit"], d["sunspec"]) for d in saved["devices"]] == [
        ("10.66.0.7", 502, 126, True), ("10.66.0.12", 1502, 1, False), ("10.66.0.8", 502, 126, True)]
    assert saved["devices"][0]["serial"] == "SN0042"
    assert [(w["name"], w["dev"], w["addr"], w["count"], w["factor"]) for w in saved["watch"]] == [
        ("Strom", "10.66.0.7:502:126", 40072, 1, "0,01")]
