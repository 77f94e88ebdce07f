// The recommendations, bus-quality and ETS views drawn as text from a week of telegrams.
import { test } from "node:test";
import assert from "node:assert/strict";
import { DAY, H, T0, W, run } from "./analysis_fixture.mjs";
import { compareHtml, renderBus, trendPanel } from "../src/views/bus.js";
import { renderEts } from "../src/views/ets.js";
import { renderRec } from "../src/views/rec.js";
import { monitorChoice, topoDialog, topoPatch } from "../src/views/topo.js";
import { recommendations } from "../src/insights/index.js";

const EVIL = '<img src=x onerror="alert(1)">';
const start = new Date(2026, 2, 2).getTime();

function fixture() {
  const project = {
    name: `Anlage ${EVIL}`, source: "ets",
    gas: {
      "1/1/1": { a: "1/1/1", name: `Status ${EVIL}`, dpt: "1.001", dptRaw: "1.001", ranges: ["Licht", "EG"], links: [], senders: [] },
      "1/1/2": { a: "1/1/2", name: `Helligkeit ${EVIL}`, dpt: null, dptRaw: "", ranges: ["Licht", "EG"], links: [], senders: [] },
    },
    devices: { "1.1.20": { pa: "1.1.20", line: "1.1", name: `Taster ${EVIL}`, product: "", links: [] } },
    lines: {
      "1.0": { key: "1.0", area: 1, line: 0, name: "Hauptlinie", medium: "TP", devices: 0 },
      "1.1": { key: "1.1", area: 1, line: 1, name: `Linie ${EVIL}`, medium: "TP", devices: 1 },
    },
  };
  const rows = [];
  const t0 = start + 6 * H;
  for (let t = t0; t < t0 + 7 * DAY; t += 10e3) rows.push({ t, s: "1.1.20", d: "1/1/1", a: "W", sm: (t / 10e3) & 1, raw: "", hop: 6, rep: false });
  // 1/1/2: 1,000 a day for four days, then 100 a day
  for (let d = 0; d < 7; d++) {
    const n = d < 4 ? 1000 : 100;
    for (let j = 0; j < n; j++) rows.push({ t: t0 + d * DAY + Math.floor((j * DAY) / n) + 3, s: "1.1.5", d: "1/1/2", a: "W", sm: null, raw: "0c4c", hop: 5, rep: false });
  }
  for (let j = 0; j < 40; j++) rows.push({ t: t0 + j * 3 * H + 5, s: "1.1.20", d: "1/1/9", a: "W", sm: j & 1, raw: "", hop: 6, rep: false });
  rows.sort((x, y) => x.t - y.t);
  // a six-hour pause on the third day
  const cut = rows.filter((r) => !(r.t > t0 + 2 * DAY && r.t < t0 + 2 * DAY + 6 * H));
  return { project, R: run(cut, { project, events: [{ t: t0 + 2 * DAY + 3 * H, kind: "gap", text: "" }] }) };
}

const { project, R } = fixture();
const recs = recommendations(R, project);
const views = (notes = {}) => ({
  rec: renderRec({ R, project, notes, recs }),
  bus: renderBus({ R, project, notes, recs, cmpAt: null }),
  ets: renderEts({ R, project, notes, etsFilter: "open" }),
  topo: topoDialog({ R, project, notes }),
});

test("outside names appear as text in every view", () => {
  for (const [v, html] of Object.entries(views())) {
    assert.ok(!html.includes("<img"), v);
    assert.ok(!/<[a-z]+[^>]*\s[a-z-]+='/.test(html), `${v}: single-quoted attribute`);
  }
  assert.ok(views().ets.includes("Anlage &lt;img src=x onerror=&quot;alert(1)&quot;&gt;"));
});

test("recommendations view: entry, figures and status", () => {
  const open = views().rec;
  assert.match(open, /Zykluszeit zu kurz/);
  assert.match(open, /data-key="rec:short:1\/1\/1"/);
  assert.match(open, /data-st="ok"/);
  const key = recs.find((r) => r.rule === "short").key;
  const done = views({ [key]: { st: "ok", at: T0, stAt: start + 6 * H + 5 * DAY } }).rec;
  assert.match(done, /class="dv done" data-key="rec:short:1\/1\/1"/);
  assert.match(done, /erledigt/);
  assert.match(done, /Wirkung: vorher 8\u00a064\d\/Tag → nachher 8\u00a064\d\/Tag/);
  assert.match(done, /noch keine spürbare Verbesserung/);
});

test("bus view: permanent change, comparison, gaps and routing table", () => {
  const bus = views().bus;
  assert.match(bus, /data-cmpat="\d+"/);
  assert.match(bus, /vergleichen/);
  assert.match(bus, /Rechner im Ruhezustand/);
  assert.match(bus, /Lücken durch Ruhezustand/);
  assert.match(bus, /<select id="monLine">/);
  assert.equal((trendPanel({ R, project, recs }).match(/class="bar[ "]/g) || []).length, 8, "one bar per calendar day");
  assert.match(compareHtml({ R, project }, R.T[0] + 10 * 60e3), /mindestens 30 Minuten/);
  assert.match(compareHtml({ R, project }, start + 6 * H + 4 * DAY), /1\/1\/2.*−90 %/s);
});

test("ETS view: a proposal for an unknown address from a known device", () => {
  const ets = views().ets;
  assert.match(ets, /data-etsga="1\/1\/9"/);
  assert.match(ets, /value="Schalten – Taster &lt;img/);
  assert.match(ets, /data-etsexport="1" disabled/);
  const taken = views({ "ets:1/1/9": { s: "ok", name: "Licht", dpt: "1.001" } });
  assert.match(taken.ets, /Für die ETS exportieren \(1\)/);
  assert.match(taken.ets, /Keine Einträge in dieser Auswahl|data-etsga="1\/1\/2"/);
});

test("observation point and coupler settings", () => {
  assert.equal(monitorChoice("1.1", "1.1"), null);
  assert.equal(monitorChoice("1.0", "1.1"), "1.0");
  assert.deepEqual(topoPatch({ "topo:1.3": { parent: "1.1", dec: true } }, "1.3", { dec: false }), { parent: "1.1", dec: false });
  assert.deepEqual(topoPatch({}, "1.3", { parent: "1.2" }), { parent: "1.2", dec: true });
});
