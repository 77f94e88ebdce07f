import { test } from "node:test";
import assert from "node:assert/strict";
import { A, DAY, H, MIN, Rq, T0, W, byTime, codec, every, project, run } from "./analysis_fixture.mjs";
import {
  CAT, countIn, covEnd, coverageBanner, cycleOf, defParent, expectedHop, freshness, guessMonitorLine,
  idealResponder, modal, obsSegment, ratePerDay, recordedMs, redoDeviations, topoPath,
} from "../src/analysis/index.js";

test("statistics pass: counts, senders, writers, values, change marks", () => {
  const R = run([
    W(0, "1.1.1", "1/1/1", 1),
    W(1000, "1.1.2", "1/1/1", 1),
    Rq(2000, "1.1.3", "1/1/1"),
    A(3000, "1.1.1", "1/1/1", 0),
    W(4000, "1.1.1", "1/1/2", "0c4c"),
    Rq(5000, "1.1.3", "1/1/3"),
  ]);
  const g = R.gaStat.get("1/1/1");
  assert.deepEqual(
    { n: g.n, W: g.W, R: g.R, A: g.A, first: g.first - T0, last: g.last - T0, lastVal: g.lastVal, chg: g.chg },
    { n: 4, W: 2, R: 1, A: 1, first: 0, last: 3000, lastVal: 3, chg: 2 });
  assert.deepEqual([...g.senders], [["1.1.1", 2], ["1.1.2", 1], ["1.1.3", 1]]);
  assert.deepEqual([...g.writers], ["1.1.1", "1.1.2"]);
  assert.deepEqual([...g.idx], [0, 1, 2, 3]);
  assert.deepEqual([...g.values], ["s1", "s0"]);
  assert.deepEqual([...R.gaStat.get("1/1/2").values], ["0c4c"]);
  assert.equal(R.gaStat.get("1/1/3").chg, undefined);
  assert.equal(R.gaStat.get("1/1/3").lastVal, -1);
  assert.deepEqual([...R.chg], [1, 0, 0, 1, 1, 0]);
  assert.deepEqual([...R.prev].slice(0, 5), [-1, 0, -1, 1, -1]);
  const p = R.paStat.get("1.1.1");
  assert.deepEqual({ n: p.n, last: p.last - T0, gas: [...p.gas] }, { n: 3, last: 4000, gas: [["1/1/1", 2], ["1/1/2", 1]] });
  assert.deepEqual([...R.gaStat.keys()], ["1/1/1", "1/1/2", "1/1/3"]);
});

test("gaps: threshold, reasons, open gap and coverage", () => {
  const tenS = (n, pauseAfter, pause) => every(n, 10e3, (t, k) => W(t + (k > pauseAfter ? pause : 0), "1.1.1", "1/1/1", k & 1));
  const rows30 = (pause) => tenS(30, 14, pause - 10e3);
  const ev = (dt, kind) => ({ t: T0 + 150e3 + dt, kind, text: "" });
  const gapEnd = T0 + 450e3; // end of the 5 min 10 s pause after row 14 of rows30(310e3)
  const cases = [
    { name: "20 telegrams: none", rows: tenS(20, 9, H), gaps: [] },
    { name: "21 telegrams: one", rows: tenS(21, 9, H), gaps: ["keine Telegramme empfangen"] },
    { name: "exactly 5 min: none", rows: rows30(300e3), gaps: [] },
    { name: "5 min 1 s: one", rows: rows30(301e3), gaps: ["keine Telegramme empfangen"] },
    { name: "sleep wins over disconnect, events newest first", rows: rows30(310e3),
      events: [ev(200e3, "disconnect"), ev(100e3, "gap")], gaps: ["Rechner im Ruhezustand"], sleep: true },
    { name: "event 5 s after the end counts", rows: rows30(310e3),
      events: [{ t: gapEnd + 5000, kind: "disconnect", text: "" }], gaps: ["Verbindung unterbrochen"] },
    { name: "event 6 s after the end does not", rows: rows30(310e3),
      events: [{ t: gapEnd + 6000, kind: "disconnect", text: "" }], gaps: ["keine Telegramme empfangen"] },
    { name: "event at the gap's start does not", rows: rows30(310e3),
      events: [{ t: T0 + 140e3, kind: "gap", text: "" }], gaps: ["keine Telegramme empfangen"] },
  ];
  for (const c of cases) {
    const R = run(c.rows, { events: c.events });
    assert.deepEqual(R.gaps.map((g) => g.reason), c.gaps, c.name);
    if (c.sleep) assert.equal(R.gaps[0].sleep, true, c.name);
    const span = R.T[R.n - 1] - R.T[0];
    const inGaps = R.gaps.reduce((s, g) => s + g.to - g.from, 0);
    assert.equal(R.recMs, span - inGaps, c.name);
    assert.equal(R.coverage, c.gaps.length ? (span - inGaps) / span : 1, c.name);
  }
  const g = run(rows30(301e3)).gaps[0];
  assert.deepEqual({ from: g.from - T0, to: g.to - T0, idx: g.idx, open: g.open }, { from: 140e3, to: 441e3, idx: 15, open: false });
});

test("open gap runs to now and coverage to covEnd", () => {
  const rows = every(30, 10e3, (t, k) => W(t, "1.1.1", "1/1/1", k & 1));
  const last = rows[29].t;
  const now = last + H;
  const cases = [
    { live: { collector: true, state: "retrying" }, reason: "Verbindung unterbrochen" },
    { live: { collector: true, state: "idle" }, reason: "nicht verbunden" },
    { live: { collector: true, state: "connected" }, reason: null },
    { live: { collector: true, demo: true, state: "idle" }, reason: null },
    { live: { collector: false, state: "idle" }, reason: null },
    { live: { collector: true }, reason: null },
    { live: { collector: true, state: "idle" }, now: last + 4 * MIN, reason: null },
  ];
  for (const c of cases) {
    const R = run(rows, { live: c.live, now: c.now ?? now });
    assert.deepEqual(R.gaps.map((g) => g.reason), c.reason ? [c.reason] : [], JSON.stringify(c.live));
    if (!c.reason) continue;
    const g = R.gaps[0];
    assert.deepEqual({ from: g.from, to: g.to, idx: g.idx, open: g.open }, { from: last, to: now, idx: 30, open: true });
    assert.equal(covEnd(R), now);
    assert.equal(R.recMs, last - rows[0].t);
    assert.equal(R.coverage, (last - rows[0].t) / (now - rows[0].t));
    assert.match(coverageBanner(R), /Lückenhafte Aufzeichnung/);
  }
});

test("cycles: fixed cycle, tolerance and the cyclic test", () => {
  const ivs = (list) => list.reduce((a, d) => [...a, a[a.length - 1] + d], [0]);
  const cases = [
    { name: "60 s with one 300 s among 10", iv: [...Array(9).fill(60e3), 300e3], want: { medIv: 60e3, fixed: 60e3, cyclic: true } },
    { name: "4 intervals", iv: Array(4).fill(60e3), want: { medIv: 60e3, fixed: 0, cyclic: false } },
    { name: "median 4.9 s", iv: Array(10).fill(4900), want: { medIv: 4900, fixed: 0, cyclic: false } },
    { name: "10 s within 1.5 s", iv: [10e3, 10e3, 11.4e3, 8.6e3, 11.4e3, 8.6e3, 10e3, 10e3], want: { medIv: 10e3, fixed: 10e3, cyclic: true } },
    { name: "10 s beyond 1.5 s", iv: [10e3, 10e3, 11.6e3, 8.4e3, 11.6e3, 8.4e3, 10e3, 10e3], want: { medIv: 10e3, fixed: 0, cyclic: true } },
    { name: "irregular", iv: [10e3, 90e3, 10e3, 60e3, 5e3, 100e3, 20e3], want: { medIv: 20e3, fixed: 0, cyclic: false } },
    { name: "one telegram", iv: [], want: { medIv: 0, fixed: 0, cyclic: false } },
  ];
  for (const c of cases) assert.deepEqual(cycleOf(ivs(c.iv)), c.want, c.name);
  // through the statistics pass: read requests do not count as interval points
  const rows = byTime([...every(11, 60e3, (t) => W(t, "1.1.1", "1/1/1")), Rq(30e3, "1.1.2", "1/1/1")]);
  const g = run(rows).gaStat.get("1/1/1");
  assert.deepEqual({ medIv: g.medIv, fixed: g.fixed, cyclic: g.cyclic }, { medIv: 60e3, fixed: 60e3, cyclic: true });
});

test("topology: default parents, paths and expected hop counts", () => {
  const P = project({ lines: ["1.0", "1.1", "1.2", "1.3", "1.4", "0.0"],
    devices: { "1.4.0": { name: "Medienkoppler KNX RF" } } });
  const ctx = (notes = {}) => ({ project: P, notes });
  assert.deepEqual(["1.1", "1.0", "0.0", "x"].map(defParent), ["1.0", "0.0", null, null]);
  const cases = [
    { src: "1.1", mon: "1.2", want: { couplers: 2, hop: 4, unsure: false } },
    { src: "1.0", mon: "1.1", want: { couplers: 1, hop: 5, unsure: false } },
    { src: "1.1", mon: "1.1", want: { couplers: 0, hop: 6, unsure: false } },
    { src: "2.1", mon: "1.1", want: { couplers: 4, hop: 2, unsure: false } },
    { src: "1.3", mon: "1.1", want: { couplers: 2, hop: 4, unsure: false } },
    { src: "1.3", mon: "1.1", notes: { "topo:1.3": { parent: null, dec: false } }, want: { couplers: 1, hop: 5, unsure: false } },
    { src: "1.4", mon: "1.1", want: { couplers: 2, hop: 4, unsure: true } },
    { src: "1.4", mon: "1.1", notes: { "topo:1.4": { parent: "1.1", dec: false } }, want: { couplers: 0, hop: 6, unsure: false } },
    { src: "1.1", mon: null, want: { couplers: null, hop: null, unsure: false } },
    { src: "1.1", mon: "1.2", notes: { "topo:1.1": { parent: "1.2" }, "topo:1.2": { parent: "1.1" } }, want: { couplers: 1, hop: 5, unsure: false } },
  ];
  for (const c of cases) assert.deepEqual(expectedHop(c.src, c.mon, ctx(c.notes)), c.want, `${c.src}→${c.mon} ${JSON.stringify(c.notes || {})}`);
  // a loop ends before the repeat; a long chain after 10 lines
  assert.deepEqual(topoPath("1.1", ctx({ "topo:1.1": { parent: "1.2" }, "topo:1.2": { parent: "1.1" } })), ["1.1", "1.2"]);
  const chain = {};
  for (let k = 1; k < 15; k++) chain[`topo:1.${k}`] = { parent: `1.${k + 1}` };
  assert.equal(topoPath("1.1", ctx(chain)).length, 10);
});

// A project with two linked devices, a placeholder, an interface tunnel and a silent device.
const P = project({
  gas: { "1/1/1": "9.001", "1/1/2": "1.001", "1/1/3": null, "1/1/9": "1.001", "2/0/1": "1.001", "2/0/2": "1.001", "2/0/3": "1.001", "2/0/4": "1.001", "2/0/5": "1.001" },
  devices: {
    "1.1.1": { product: "Schaltaktor 4fach", links: [["1/1/1", true, "Status"], ["1/1/2"], ["1/1/3"]] },
    "1.1.2": { product: "Taster", links: [["1/1/2", true]] },
    "1.1.5": { product: "Logik Dummy", links: [] },
    "1.1.6": { tunnelOf: "1.1.1", links: [] },
    "1.3.1": { product: "Taster", links: [["1/1/2"]] },
    "1.1.88": { product: "Taster", links: [["2/0/1", true], ["2/0/2", true], ["2/0/3", true], ["2/0/4", true]] },
  },
});

test("deviations: every category with count, first and last", () => {
  const quiet = (rows) => rows; // keeps the table readable
  const cases = [
    { key: "ga-unknown:9/9/9", rows: [W(0, "1.1.1", "9/9/9"), W(1000, "1.1.1", "9/9/9")], count: 2, first: 0, last: 1000 },
    { key: "pa-unknown:7.7.7", rows: every(3, 1000, (t) => W(t, "7.7.7", "1/1/2")), count: 3, first: 0, last: 2000 },
    { key: "pa-swap:1.1.188", rows: ["2/0/1", "2/0/2", "2/0/3", "2/0/4", "2/0/5"].map((ga, k) => W(k * 1000, "1.1.188", ga)), count: 5, first: 0, last: 4000 },
    { key: "unlinked:1/1/1|1.1.2", rows: [W(0, "1.1.1", "1/1/1", "0c4c"), W(500, "1.1.2", "1/1/1", "0c4c"), W(900, "1.1.2", "1/1/1", "0c4d")], count: 2, first: 500, last: 900 },
    { key: "size:1/1/1|1.1.1", rows: [W(0, "1.1.1", "1/1/1", "01"), W(700, "1.1.1", "1/1/1", "0c4c"), W(800, "1.1.1", "1/1/1", "02")], count: 2, first: 0, last: 800 },
    { key: "multi-resp:1/1/2", rows: [Rq(0, "1.1.2", "1/1/2"), A(100, "1.1.1", "1/1/2"), A(150, "1.1.2", "1/1/2"), A(900, "1.1.2", "1/1/2")], count: 3, first: 100, last: 900 },
    { key: "hop:1.3.1", manual: "1.1", rows: every(3, 1000, (t) => W(t, "1.3.1", "1/1/2", 1, { hop: 6 })), count: 3, first: 0, last: 2000 },
    { key: "silent:1/1/1", rows: [...every(8, MIN, (t) => W(t, "1.1.1", "1/1/1", "0c4c")), W(7 * MIN + 2 * H + 1, "1.1.2", "1/1/2")], count: 8, first: 0, last: 7 * MIN },
    { key: "range:1/1/1", rows: [W(0, "1.1.1", "1/1/1", "0c4c"), W(100, "1.1.1", "1/1/1", "1f53"), W(200, "1.1.1", "1/1/1", "1f53")], count: 2, first: 100, last: 200 },
    { key: "multi-writer:1/1/2", rows: [W(0, "1.1.1", "1/1/2"), W(10, "1.1.2", "1/1/2"), Rq(15, "1.1.5", "1/1/2"), W(20, "1.1.5", "1/1/2")], count: 3, first: 0, last: 20 },
    { key: "no-dpt:1/1/3", rows: [Rq(0, "1.1.1", "1/1/3"), W(50, "1.1.1", "1/1/3", "01")], count: 1, first: 0, last: 50 },
    { key: "unlinked-ph:1/1/1|1.1.5", rows: [W(10, "1.1.5", "1/1/1", "0c4c"), W(20, "1.1.5", "1/1/1", "0c4c")], count: 2, first: 10, last: 20 },
    { key: "never:all", rows: quiet([W(0, "1.1.1", "1/1/1", "0c4c"), W(7 * DAY, "1.1.1", "1/1/1", "0c4c")]), count: 8, first: 0, last: 7 * DAY },
  ];
  assert.equal(cases.length, 13);
  for (const c of cases) {
    const R = run(c.rows, { project: P, manual: c.manual });
    const d = R.devByKey.get(c.key);
    assert.ok(d, `${c.key} in ${R.devs.map((x) => x.key)}`);
    assert.deepEqual({ count: d.count, first: d.first - T0, last: d.last - T0, grade: d.grade },
      { count: c.count, first: c.first, last: c.last, grade: CAT[d.cat].grade }, c.key);
  }
  // remaining fields of a few categories
  const R = run(cases[2].rows, { project: P });
  const swap = R.devByKey.get("pa-swap:1.1.188");
  assert.equal(swap.target, "1.1.88");
  assert.equal(swap.info, "sendet 4 von 5 Gruppenadressen, die in der ETS „Gerät 1.1.88“ (1.1.88) als sendend zugeordnet sind; 1.1.88 sendet selbst nie · Adressen ähnlich, evtl. Tippfehler bei der Programmierung");
  const size = run(cases[4].rows, { project: P }).devByKey.get("size:1/1/1|1.1.1");
  assert.equal(size.info, "ETS erwartet DPT 9.001 = 2 Byte · 1.1.1 sendet aber 1 Byte, Rohwert 01 · mögliche Deutung: 1 Byte: 1 (0 %), 1 Byte vorzeichenbehaftet: 1 · 1 Telegramm von 1.1.1 mit korrekter Länge");
  assert.equal(size.idx, 0);
  const hop = run(cases[6].rows, { project: P, manual: "1.1" }).devByKey.get("hop:1.3.1");
  assert.equal(hop.info, "erwartet 4 (2 Koppler bis Linie 1.1), beobachtet 6");
  const range = run(cases[8].rows, { project: P }).devByKey.get("range:1/1/1");
  assert.deepEqual({ pa: range.pa, idx: range.idx, info: range.info }, { pa: "1.1.1", idx: 1, info: "Wert 150 °C (DPT 9.001)" });
  const mr = run(cases[5].rows, { project: P }).devByKey.get("multi-resp:1/1/2");
  assert.deepEqual({ pas: mr.pas, ideal: mr.ideal, others: mr.others }, { pas: ["1.1.1", "1.1.2"], ideal: "1.1.2", others: ["1.1.1"] });
});

test("deviations: thresholds and order", () => {
  const has = (R, key) => R.devByKey.has(key);
  const silentAfter = (gap) => run([...every(8, MIN, (t) => W(t, "1.1.1", "1/1/1", "0c4c")), W(7 * MIN + gap, "1.1.2", "1/1/2")], { project: P });
  assert.equal(has(silentAfter(2 * H), "silent:1/1/1"), false);
  assert.equal(has(silentAfter(2 * H + 1), "silent:1/1/1"), true);

  const span = (ms) => run([W(0, "1.1.1", "1/1/1", "0c4c"), W(ms, "1.1.1", "1/1/1", "0c4c")], { project: P });
  const short = span(6 * DAY + 23 * H);
  assert.equal(has(short, "never:all"), false);
  assert.deepEqual(short.neverPending, { count: 8, span: 6 * DAY + 23 * H });
  assert.equal(span(7 * DAY).neverPending, null);

  const writers = (pas) => run(pas.map((pa, k) => W(k, pa, "1/1/2")), { project: P });
  assert.equal(has(writers(["1.1.1", "1.1.2"]), "multi-writer:1/1/2"), false);
  assert.equal(has(writers(["1.1.1", "1.1.2", "1.1.5"]), "multi-writer:1/1/2"), true);

  const swap = (gas) => run(gas.map((ga, k) => W(k, "1.1.188", ga)), { project: P });
  assert.equal(has(swap(["2/0/1", "2/0/2", "2/0/3", "2/0/4", "1/1/2"]), "pa-swap:1.1.188"), true);
  assert.equal(has(swap(["2/0/1", "2/0/2", "2/0/3", "1/1/1", "1/1/2"]), "pa-swap:1.1.188"), false);
  // a read request as first telegram makes no candidate
  const rq = run([Rq(0, "1.1.188", "1/1/1"), W(1, "1.1.188", "1/1/1", "0c4c"), ...["2/0/1", "2/0/2", "2/0/3", "2/0/4"].map((ga, k) => W(2 + k, "1.1.188", ga))], { project: P });
  assert.equal(rq.devByKey.get("pa-swap:1.1.188").gas.length, 4);

  const hops = (list) => run(list.map((h, k) => W(k, "1.3.1", "1/1/2", 1, { hop: h })), { project: P, manual: "1.1" });
  assert.equal(has(hops([7, 7, 7]), "hop:1.3.1"), false);
  assert.equal(has(hops([6, 6]), "hop:1.3.1"), false);
  assert.equal(has(hops([4, 4, 4]), "hop:1.3.1"), false);
  assert.equal(has(hops([6, 6, 6, 6, 6]), "hop:1.3.1"), true);
  // tunnel addresses of devices are not judged
  assert.equal(run(every(3, 1, (t) => W(t, "1.1.6", "1/1/2", 1, { hop: 3 })), { project: P, manual: "1.1" }).devs.some((d) => d.cat === "hop"), false);

  // category order, then count descending
  const R = run([...every(3, 1, (t) => W(t, "7.7.1", "9/9/1")), ...every(5, 1, (t) => W(10 + t, "7.7.1", "9/9/2")), W(20, "1.1.1", "1/1/3", "01")], { project: P });
  assert.deepEqual(R.devs.map((d) => d.key), ["ga-unknown:9/9/2", "ga-unknown:9/9/1", "pa-unknown:7.7.1", "no-dpt:1/1/3"]);
  // without project addresses the ETS categories stay away
  assert.deepEqual(run([W(0, "7.7.1", "9/9/1")], { project: project() }).devs, []);
});

test("ideal responder: scores and ties", () => {
  const p = project({
    gas: { "1/1/1": "1.001" },
    devices: {
      "1.1.1": { product: "Schaltaktor", links: [["1/1/1", false, "Rückmeldung"]] },
      "1.1.2": { product: "Taster", links: [["1/1/1", true]] },
      "1.1.3": { product: "Visu Dummy", links: [["1/1/1"]] },
    },
  });
  const cases = [
    { pas: ["1.1.1", "1.1.2"], writers: [], want: { ideal: null, others: ["1.1.1", "1.1.2"], why: "Aktor, Statusobjekt" } },
    { pas: ["1.1.1", "1.1.2"], writers: ["1.1.1"], want: { ideal: "1.1.1", others: ["1.1.2"], why: "Aktor, Statusobjekt, sendet den Zustand auch selbst" } },
    { pas: ["9.9.9", "1.1.3"], writers: [], want: { ideal: "1.1.3", others: ["9.9.9"], why: "Tunnel/Platzhalter (Visualisierung, Logik)" } },
  ];
  for (const c of cases) assert.deepEqual(idealResponder("1/1/1", c.pas, p, new Set(c.writers)), c.want, c.pas.join());
});

test("routing data: observation line, segment and routing mode", () => {
  const hop = (t, pa, h, rep = false) => W(t, pa, "1/1/2", 1, { hop: h, rep });
  // line 1.1 arrives with 6 and, more often, 7; line 1.2 only with 5
  const R = run([hop(0, "1.1.1", 6), hop(1, "1.1.1", 7), hop(2, "1.1.2", 7), hop(3, "1.2.1", 5), hop(4, "1.2.1", 5, true)]);
  assert.equal(R.obsLine, "1.1");
  assert.deepEqual([...R.hopL.get("1.1")], [[6, 1], [7, 2]]);
  assert.deepEqual([...R.hopP.get("1.2.1")], [[5, 1]]);
  assert.deepEqual(R.repL.get("1.2"), { n: 2, rep: 1 });
  assert.equal(R.hasHop, true);
  assert.equal(run([hop(0, "1.2.1", 6), hop(1, "1.3.1", 6), hop(2, "1.3.2", 6)]).obsLine, "1.3");
  assert.equal(run([hop(0, "1.2.1", 5)]).obsLine, null);

  // rows after a routing connect event and before the segment's start carry no hop statistics
  const con = (t, text) => ({ t: T0 + t, kind: "connect", text });
  const events = [con(10, "Routing: höre auf 224.0.23.12:3671 (Netzwerkkarte 10.0.0.2)"), con(0, "Verbunden mit 10.0.0.1:3671 (Busmonitor)")];
  const Rr = run([hop(5, "1.1.1", 6), hop(15, "1.1.1", 5)], { events });
  assert.deepEqual([...Rr.hopP.get("1.1.1")], [[6, 1]]);
  const seg = [con(0, "Verbunden mit 10.0.0.1:3671 (Busmonitor)"), con(100, "Verbunden mit 10.0.0.2:3671 (Busmonitor)"),
    { t: T0 + 150, kind: "disconnect", text: "" }, con(200, "Verbunden mit 10.0.0.2:3671 (Busmonitor)"), con(300, "Verbunden mit knx.local:3671 (Busmonitor)")];
  assert.deepEqual(obsSegment(seg), { from: T0 + 100, host: "10.0.0.2" });
  assert.deepEqual(obsSegment(seg.slice(1)), { from: 0, host: "10.0.0.2" });
  assert.deepEqual(obsSegment([]), { from: 0, host: "" });
  const Rs = run([hop(50, "1.1.1", 4), hop(120, "1.1.1", 6)], { events: seg });
  assert.deepEqual([...Rs.hopP.get("1.1.1")], [[6, 1]]);
});

test("monitor line: hand choice, sample plant, routing counters, interface, guess", () => {
  const p = project({ devices: { "1.2.1": {}, "1.2.2": {}, "1.3.1": {} } });
  const iface = project({ devices: { "1.2.1": {}, "1.2.2": {}, "1.3.9": { product: "KNX IP Router 752" } } });
  assert.equal(guessMonitorLine(p), "1.2");
  assert.equal(guessMonitorLine(iface), "1.3");
  assert.equal(guessMonitorLine(project({ devices: { "1.1.1": { name: "IP-Schnittstelle" } } })), "1.1");
  assert.equal(guessMonitorLine(project({ devices: { "1.1.1": { name: "IP Interface" } } })), "1.1");
  const rows = [W(0, "1.1.1", "1/1/2", 1, { hop: 6 })];
  const cases = [
    { o: { manual: "1.3" }, want: "1.3" },
    { o: { project: { ...p, demoBus: { monitor: "1.0" } } }, want: "1.0" },
    { o: { project: p }, want: "1.1" },
    { o: { project: p, ifacePa: "1.3.7" }, rows: [W(0, "1.1.1", "1/1/2")], want: "1.3" },
    { o: { project: p, ifacePa: "5.5.7" }, rows: [W(0, "1.1.1", "1/1/2")], want: "1.2" },
  ];
  for (const c of cases) assert.equal(run(c.rows || rows, c.o).monitorLine, c.want, JSON.stringify(c.o.manual || c.o.ifacePa || ""));
});

test("counting by bisection and rates per recorded day", () => {
  // telegrams every minute for 3 hours, a pause of 2 hours, then one more hour
  const rows = [...every(181, MIN, (t) => W(t, "1.1.1", "1/1/1", "0c4c")), ...every(60, MIN, (t) => W(t, "1.1.2", "1/1/2"), 5 * H + MIN)];
  const R = run(rows);
  assert.equal(R.gaps.length, 1);
  const all = null;
  const idx = R.gaStat.get("1/1/1").idx;
  const cases = [
    { ix: all, from: T0, to: T0 + 10 * MIN, want: 10 },
    { ix: all, from: T0 + 30e3, to: T0 + 10 * MIN + 1, want: 10 },
    { ix: all, from: T0 - H, to: T0 + 100 * H, want: 241 },
    { ix: idx, from: T0 + 170 * MIN, to: T0 + 6 * H, want: 11 },
    { ix: idx, from: T0 + 4 * H, to: T0 + 6 * H, want: 0 },
    { ix: [], from: T0, to: T0 + H, want: 0 },
  ];
  for (const c of cases) assert.equal(countIn(R, c.ix, c.from, c.to), c.want, `${c.from - T0}..${c.to - T0}`);
  assert.equal(recordedMs(R, T0 + 3.5 * H, T0 + 4.5 * H), 0);
  assert.equal(ratePerDay(R, null, T0 + 3.5 * H, T0 + 4.5 * H), null);
  assert.equal(ratePerDay(R, null, T0, T0 + 29 * MIN), null);
  assert.equal(ratePerDay(R, null, T0, T0 + 30 * MIN), 30 * 48);
  assert.equal(ratePerDay(R, "1/1/1", T0, T0 + H), 60 * 24);
  assert.equal(ratePerDay(R, "9/9/9", T0, T0 + H), 0);
  assert.equal(ratePerDay(run([]), null, T0, T0 + DAY), null);
});

test("freshness and modal", () => {
  const s = { n: 10, cyclic: true, medIv: 60e3, last: 0 };
  const cases = [
    [null, 0, "mute", "nie gesehen"],
    [{ ...s, cyclic: false }, 1e9, "mute", "ereignisbasiert"],
    [s, 149e3, "ok", "aktuell"],
    [s, 150e3, "warn", "überfällig"],
    [s, 600e3, "crit", "verstummt"],
  ];
  for (const [st, lastT, cls, label] of cases) {
    const f = freshness(st, lastT);
    assert.deepEqual([f.cls, f.label], [cls, label]);
  }
  assert.equal(modal(new Map([[5, 2], [4, 3], [6, 3]])), 4);
  assert.equal(modal(null), null);
});

test("keys stay equal when rows are appended; a coupler setting changes the deviations at once", () => {
  const rows = [...every(5, 1000, (t) => W(t, "1.3.1", "1/1/2", 1, { hop: 5 })), W(9000, "7.7.7", "9/9/9")];
  const R1 = run(rows, { project: P, manual: "1.1" });
  const R2 = run([...rows, W(10000, "7.7.7", "9/9/9"), W(11000, "1.3.1", "1/1/2", 0, { hop: 5 })], { project: P, manual: "1.1" });
  assert.deepEqual(R2.devs.map((d) => d.key), R1.devs.map((d) => d.key));
  assert.ok(R1.devByKey.has("hop:1.3.1"));
  const notes = { "topo:1.3": { parent: null, dec: false } };
  const R3 = redoDeviations(R1, { project: P, notes, rows, codec });
  assert.equal(R3.devByKey.has("hop:1.3.1"), false);
  assert.equal(R1.devByKey.has("hop:1.3.1"), true);
  assert.equal(R3.gaStat, R1.gaStat);
  const R4 = redoDeviations(R1, { project: P, notes: {}, rows, codec, monitorManual: "1.3" });
  assert.equal(R4.monitorLine, "1.3");
  assert.equal(R4.devByKey.get("hop:1.3.1").info, "erwartet 6 (0 Koppler bis Linie 1.3), beobachtet 5");
  // the redo takes the other categories' evidence from the analysis and still gives what a full run gives
  const evidence = (R) => R.devs.filter((d) => d.cat !== "hop");
  assert.ok(evidence(R1).length > 0);
  evidence(R3).forEach((d, k) => assert.equal(d, evidence(R1)[k]));
  assert.deepEqual(R3.devs, run(rows, { project: P, manual: "1.1", notes }).devs);
  // another project is other evidence
  const P2 = { ...P, devices: { ...P.devices, "7.7.7": { pa: "7.7.7", line: "7.7", name: "", links: [] } } };
  assert.equal(redoDeviations(R1, { project: P2, notes, rows, codec }).devByKey.has("pa-unknown:7.7.7"), false);
  assert.equal(R3.devByKey.has("pa-unknown:7.7.7"), true);
});
