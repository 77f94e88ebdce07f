import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { W, byTime, every, run } from "./analysis_fixture.mjs";
import {
  etsCsv, etsDecision, etsExport, etsGuessDpt, etsObserve, etsSuggestions, etsWordFor, etsWordOf, gaSort,
} from "../src/insights/index.js";

const f9 = (v) => {
  for (let e = 0; e <= 15; e++) {
    const m = Math.round((v * 100) / 2 ** e);
    if (m >= -2048 && m <= 2047) return ((((m < 0 ? 1 : 0) << 15) | (e << 11) | (m & 0x7ff)) >>> 0).toString(16).padStart(4, "0");
  }
  throw new Error("range");
};
const f32 = (v) => { const d = new DataView(new ArrayBuffer(4)); d.setFloat32(0, v); return d.getUint32(0).toString(16).padStart(8, "0"); };
const obs = (len, samples, smVals = []) => ({ n: samples.length || smVals.length, len, samples, smVals, senders: [] });
const temps = [19.5, 21, 23].map(f9);

test("function words: first row wins, whole words by Unicode letters", () => {
  const cases = [
    ["Farbtemperatur Decke", "Farbtemperatur"], ["Temp. Bad", "Temperatur"], ["Tempo", null], ["Istwert Küche", "Temperatur"],
    ["RH Bad", "Luftfeuchte"], ["Lux außen", "Helligkeit"], ["Luxus", null], ["Windalarm", "Windgeschwindigkeit"],
    ["Leistung kW", "Leistung"], ["Überstrom", null], ["Strom L1", "Strom"], ["RGB Küche", "Farbe"],
    ["RGB weiß", null], ["RGB Rot", null], ["Wandfarbe", "Farbe"], ["Farbenspiel", null], ["Dimmwert", "Wert (%)"],
    ["Dimmen Wert", "Wert (%)"], ["Licht dimmen", "Dimmen"], ["Störung Pumpe", "Alarm"], ["Rollo Auf/Ab", "Auf/Ab"],
    ["Steckdose", "Schalten"], ["", null],
  ];
  for (const [name, fn] of cases) assert.equal(etsWordOf(name)?.fn ?? null, fn, name);
  const words = [["9.001", "Temperatur"], ["9.020", "Messwert"], ["14.033", "Messwert"], ["7.001", "Wert"], ["1.002", "Schalten"], ["5.xxx", "Wert (%)"]];
  for (const [dpt, w] of words) assert.equal(etsWordFor(dpt), w, dpt);
});

test("type guesses from length, values and name", () => {
  const cases = [
    ["1 bit", obs(0, [], [0, 1]), "", ["1.001", true, "1 Bit (Ein/Aus)"]],
    ["1 bit named", obs(0, [], [1]), "Fenster Kontakt", ["1.019", true, "1 Bit, Bezeichnung „Fenster/Tür“"]],
    ["2 bit", obs(0, [], [0, 3]), "", ["2.001", false, "2 Bit (Zwangsführung)"]],
    ["4 bit blind", obs(0, [], [9]), "Jalousie EG", ["3.008", false, "4 Bit (Dimmen/Jalousie schrittweise)"]],
    ["4 bit dim", obs(0, [], [9]), "Licht dimmen", ["3.007", true, "4 Bit (Dimmen/Jalousie schrittweise)"]],
    ["scene save", obs(1, ["01", "82"]), "Szene Abend", ["18.001", true, "1 Byte, Bezeichnung „Szene“"]],
    ["scene", obs(1, ["01", "05"]), "Szene Abend", ["17.001", true, "1 Byte, Bezeichnung „Szene“"]],
    ["hvac", obs(1, ["00", "04"]), "Betriebsart", ["20.102", true, "1 Byte 0–4, Bezeichnung „Betriebsart“"]],
    ["valve", obs(1, ["00", "ff"]), "Ventil Stellgröße", ["5.001", true, "1 Byte, Bezeichnung „Wert (%)“"]],
    ["angle", obs(1, ["00", "ff"]), "Lamellenwinkel", ["5.003", true, "1 Byte, Bezeichnung „Winkel“"]],
    ["1 byte", obs(1, ["00", "c8"]), "", ["5.xxx", false, "1 Byte, Werte 0–200, Art bitte festlegen (z. B. 5.001 Prozent, 5.010 Zähler)"]],
    ["temperature", obs(2, temps), "Temperatur Wohnen", ["9.001", true, "2-Byte-Gleitkomma 19,5–23, Bezeichnung „Temperatur“"]],
    ["colour temperature", obs(2, ["0ce4"]), "Farbtemperatur", ["7.600", true, "2 Byte, Bezeichnung „Farbtemperatur“"]],
    ["float 5-40 no word", obs(2, temps), "", ["9.001", false, "2-Byte-Gleitkomma 19,5–23, typisch für Temperatur"]],
    ["humidity", obs(2, [40, 60].map(f9)), "Feuchtigkeit", ["9.007", false, "2-Byte-Gleitkomma 40–60, Luftfeuchte"]],
    ["float", obs(2, [100, 896].map(f9)), "", ["9.xxx", false, "2-Byte-Gleitkomma 100–896, Art bitte festlegen"]],
    ["switch name, float", obs(2, temps), "Licht Küche Schalten", ["9.xxx", false, "2-Byte-Gleitkomma 19,5–23, Art bitte festlegen"]],
    ["2-byte counter", obs(2, ["1234", "2345", "0a0b"]), "", ["7.001", false, "2 Byte ohne Vorzeichen"]],
    ["all 7FFF", obs(2, ["7fff", "7fff"]), "", ["9.xxx", false, "2-Byte-Gleitkomma, nur ungültige Werte (7FFF)"]],
    ["all 7FFF named", obs(2, ["7fff"]), "Temperatur außen", ["9.001", false, "2-Byte-Gleitkomma, nur ungültige Werte (7FFF)"]],
    ["time", obs(3, ["0c1e00"]), "Uhrzeit", ["10.001", true, "3 Byte, Bezeichnung „Uhrzeit“"]],
    ["3 byte", obs(3, ["ff0000"]), "RGB weiß", ["232.600", false, "3 Byte (Uhrzeit, Datum oder Farbe)"]],
    ["power", obs(4, [0, 1234.5].map(f32)), "Leistung", ["14.056", true, "4-Byte-Gleitkomma, Bezeichnung „Leistung“"]],
    ["4-byte integer named power", obs(4, ["000004d2"]), "Leistung", ["13.xxx", false, "4 Byte, Art bitte festlegen"]],
    ["energy", obs(4, ["000004d2"]), "Zählerstand", ["13.010", true, "4 Byte, Bezeichnung „Energie“"]],
    ["float 4", obs(4, [230.5].map(f32)), "", ["14.xxx", false, "4-Byte-Gleitkomma, Art bitte festlegen"]],
    ["tiny float", obs(4, [0.001].map(f32)), "", ["13.xxx", false, "4 Byte, Art bitte festlegen"]],
    ["NaN payload", obs(4, ["7fc00000"]), "Leistung", ["13.xxx", false, "4 Byte, Art bitte festlegen"]],
    ["text", obs(14, ["41".repeat(14)]), "", ["16.001", true, "14 Byte Text"]],
    ["date and time", obs(8, ["00".repeat(8)]), "", ["19.001", true, "8 Byte Datum und Uhrzeit"]],
  ];
  for (const [what, o, name, [dpt, sure, why]] of cases) assert.deepEqual(etsGuessDpt(o, name), { dpt, sure, why }, what);
  assert.equal(etsGuessDpt(obs(5, ["0000000000"]), ""), null);
});

test("observation: short form when at least half, else the most frequent length", () => {
  const R = run(byTime([
    ...every(3, 1000, (t, k) => W(t, "1.1.1", "1/1/1", k & 1)),
    ...every(3, 1000, (t) => W(t + 100, "1.1.2", "1/1/1", "0c4c")),
    ...every(5, 1000, (t, k) => W(t, "1.1.1", "1/1/2", k < 2 ? "01" : "0c4c")),
    { ...W(9000, "1.1.3", "1/1/2"), a: "R", sm: null, raw: "" },
  ]));
  assert.deepEqual(etsObserve(R, "1/1/1"), { n: 6, len: 0, smVals: [0, 1], samples: [], senders: ["1.1.1", "1.1.2"] });
  assert.deepEqual(etsObserve(R, "1/1/2"), { n: 5, len: 2, smVals: [], samples: ["0c4c"], senders: ["1.1.1", "1.1.3"] });
  assert.equal(etsObserve(R, "9/9/9"), null);
});

// project: {address: [name, dpt, ranges]}
function project(gas, devices = {}) {
  const p = { name: "P", gas: {}, devices: {}, lines: {} };
  for (const [a, [name, dpt, ranges]] of Object.entries(gas)) p.gas[a] = { a, name, desc: "", dptRaw: dpt ?? "", dpt, ranges, path: "", links: [], senders: [] };
  for (const [pa, name] of Object.entries(devices)) p.devices[pa] = { pa, name, links: [] };
  return p;
}
const shortRows = (ga, s, n = 10) => every(n, 60e3, (t, k) => W(t, s, ga, k & 1));
const floatRows = (ga, s, vals) => vals.map((v, k) => W(k * 60e3 + 7, s, ga, f9(v)));

test("proposals: at most one per address, by kind and address", () => {
  const temp = [19.5, 20, 23];
  const cases = [
    { name: "unknown address from a known device", rows: shortRows("1/1/9", "1.1.20"), p: project({}, { "1.1.20": "Taster Wohnen" }),
      want: [{ kind: "missing", ga: "1/1/9", name: "Schalten – Taster Wohnen", dpt: "1.001", sure: true }] },
    { name: "contradicting type", rows: floatRows("1/1/1", "1.1.1", temp), p: project({ "1/1/1": ["Licht Küche Schalten", "1.001"] }),
      want: [{ kind: "dpt", ga: "1/1/1", name: "Licht Küche Schalten", dpt: "9.xxx", sure: true, cur: "1.001" }],
      why: /^Im Projekt 1\.001, auf dem Bus aber 2 Byte; / },
    { name: "no type: the type proposal only", rows: floatRows("1/1/1", "1.1.1", temp), p: project({ "1/1/1": ["Licht Küche Schalten", null] }),
      want: [{ kind: "dpt", ga: "1/1/1", name: "Licht Küche Schalten", dpt: "9.xxx", sure: false }] },
    { name: "name kept when the guess is not exact", rows: floatRows("1/1/1", "1.1.1", temp), p: project({ "1/1/1": ["Licht Küche Schalten", "9.001"] }),
      want: [{ kind: "name", ga: "1/1/1", name: "Licht Küche Schalten", oldName: "Licht Küche Schalten", dpt: "9.001", sure: false }],
      why: / – Bezeichnung bitte selbst anpassen$/ },
    { name: "name replaced with an exact guess", rows: floatRows("1/1/1", "1.1.1", temp), p: project({ "1/1/1": ["Heizung schalten Temp", "9.001"] }),
      want: [{ kind: "name", ga: "1/1/1", name: "Heizung Temperatur Temp", oldName: "Heizung schalten Temp", dpt: "9.001", sure: true }] },
    { name: "scene values up to 255", rows: ["01", "85"].map((v, k) => W(k, "1.1.1", "1/1/1", v)), p: project({ "1/1/1": ["Szene Abend", null] }),
      want: [{ kind: "dpt", ga: "1/1/1", name: "Szene Abend", dpt: "18.001", sure: true }] },
    { name: "RGB weiß is no colour word", rows: [W(0, "1.1.1", "1/1/1", "ff0000")], p: project({ "1/1/1": ["RGB weiß", null] }),
      want: [{ kind: "dpt", ga: "1/1/1", name: "RGB weiß", dpt: "232.600", sure: false }] },
    { name: "2-byte counter from an unknown sender", rows: ["1234", "2345"].map((v, k) => W(k, "1.1.7", "2/0/1", v)), p: project({}),
      want: [{ kind: "missing", ga: "2/0/1", name: "Wert", dpt: "7.001", sure: false }] },
    { name: "fitting type, two-level address, measured value with 1 bit: nothing",
      rows: [...shortRows("1/1/1", "1.1.1"), ...shortRows("1/2", "1.1.1"), ...shortRows("1/1/2", "1.1.1")],
      p: project({ "1/1/1": ["Licht schalten", "1.001"], "1/1/2": ["Temperatur Grenzwert", "1.001"] }), want: [] },
    { name: "order: dpt, missing, name; numeric addresses",
      rows: [...shortRows("1/1/10", "1.1.1"), ...shortRows("1/1/9", "1.1.1"), ...floatRows("1/1/2", "1.1.1", temp), ...floatRows("0/0/1", "1.1.1", temp)],
      p: project({ "1/1/2": ["Szene Abend", "9.001"], "0/0/1": ["x", null] }),
      order: [["dpt", "0/0/1"], ["missing", "1/1/9"], ["missing", "1/1/10"], ["name", "1/1/2"]] },
  ];
  for (const c of cases) {
    const list = etsSuggestions(run(byTime(c.rows)), c.p);
    if (c.order) {
      assert.deepEqual(list.map((s) => [s.kind, s.ga]), c.order, c.name);
      continue;
    }
    assert.deepEqual(list.map(({ why, ...rest }) => rest), c.want, c.name);
    if (c.why) assert.match(list[0].why, c.why, c.name);
  }
  const missing = etsSuggestions(run(byTime(["1.1.1", "1.1.2", "1.1.3", "1.1.4"].map((s, k) => W(k, s, "3/0/0", 1)))), project({}));
  assert.equal(missing[0].why, "1 Bit (Ein/Aus); 4 Telegramme, gesendet von 1.1.1, 1.1.2, 1.1.3 …");
});

test("proposals are cached per analysis and project", () => {
  const R = run(shortRows("1/1/9", "1.1.20"));
  const p = project({});
  assert.equal(etsSuggestions(R, p), etsSuggestions({ ...R }, p));
  assert.notEqual(etsSuggestions(R, p), etsSuggestions(R, project({})));
});

test("group addresses sort numerically", () => {
  assert.deepEqual(["1/2/10", "1/10/1", "1/2/9", "0/7/255", "x", "1/2/3"].sort(gaSort), ["0/7/255", "1/2/3", "1/2/9", "1/2/10", "1/10/1", "x"]);
});

test("ETS import file", () => {
  const p = project({
    "1/2/1": ["Licht", "1.001", ["Licht", "Küche"]],
    "1/2/3": ["Alt", null, ["Licht", "Küche"]],
    "1/0/0": ["x", "1.001", ["Licht", "Zentral"]],
    "2/0/0": ["y", "1.001", ["", "Mitte"]],
  });
  p.gas["1/2/3"].desc = "Decke \"Nord\"";
  p.gas["3/1/0"] = { a: "3/1/0", name: "alt", path: "Technik › Zähler", dpt: null, links: [], senders: [] };
  const props = [
    { kind: "missing", ga: "1/2/7", name: "Schalten – Taster", dpt: "1.001" },
    { kind: "dpt", ga: "1/2/3", name: "Alt", dpt: "9.xxx" },
    { kind: "missing", ga: "2/0/5", name: "Wert", dpt: "7.001" },
    { kind: "missing", ga: "3/1/5", name: "Wert", dpt: "7.001" },
    { kind: "missing", ga: "4/4/4", name: "Wert", dpt: "7.001" },
    { kind: "missing", ga: "5/5/5", name: "nicht übernommen", dpt: "7.001" },
  ];
  const notes = {
    "ets:1/2/7": { s: "ok", name: "Licht \"Insel\"", dpt: "1.001" },
    "ets:1/2/3": { s: "ok", name: "Temperatur", dpt: "9" },
    "ets:2/0/5": { s: "ok", name: "", dpt: "DPST-7-1" },
    "ets:3/1/5": { s: "ok", name: "Zähler", dpt: "7.001" },
    "ets:4/4/4": { s: "ok", name: "Rest", dpt: "kaputt" },
    "ets:5/5/5": { s: "ign", name: "x", dpt: "1.001" },
  };
  const golden = readFileSync(new URL("./golden/ets-import.csv", import.meta.url), "utf8");
  assert.equal(etsCsv(props, notes, p), golden);
});

test("decisions and export", async () => {
  assert.deepEqual(etsDecision("ok", { name: " Licht ", dpt: " 1.001 " }), { patch: { s: "ok", name: "Licht", dpt: "1.001" } });
  assert.deepEqual(etsDecision("ok", { name: "Licht", dpt: "" }), { error: "Bitte einen gültigen Datenpunkttyp eintragen, z. B. 9.001" });
  assert.deepEqual(etsDecision("ign", { name: "Licht", dpt: "" }), { patch: { s: "ign", name: "Licht", dpt: "" } });
  assert.deepEqual(etsDecision("", { name: "x", dpt: "y" }), { patch: { s: "" } });
  const io = (local, answer) => {
    const log = [];
    return { log, local, post: async (path, body) => { log.push(["post", path, body.name]); if (answer instanceof Error) throw answer; return answer; },
      download: (name, text, type) => log.push(["download", name, type]), toast: (m) => log.push(["toast", m]) };
  };
  const cases = [
    ["saved on the collector's computer", io(true, { ok: true, name: "a (2).csv" }), "saved", ["post", "toast"]],
    ["collector answers 501", io(true, { error: "nicht unterstützt" }), "downloaded", ["post", "download"]],
    ["request fails", io(true, new Error("offline")), "downloaded", ["post", "download"]],
    ["another device", io(false, { ok: true }), "downloaded", ["download"]],
  ];
  for (const [what, x, want, steps] of cases) {
    assert.equal(await etsExport("a.csv", "x", x), want, what);
    assert.deepEqual(x.log.map((e) => e[0]), steps, what);
  }
});
