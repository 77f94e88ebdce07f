// The rows, sorts, tree and chart of the address views, and the deviations report, as pure functions.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { A, DAY, H, MIN, T0, W, byTime, every, project, run } from "./analysis_fixture.mjs";
import {
  byLine, devIndex, devRows, devUnion, gaFilterCounts, gaRows, gaTree, gaUnion, nextSort, paCounts, sendBehaviour, share, treeClick,
} from "../src/views/addr/model.js";
import { chartPoints, valueChart } from "../src/views/addr/chart.js";
import { reportText, statusTag } from "../src/views/abw/report.js";

const proj = project({
  gas: { "1/1/1": "1.001", "1/1/2": "9.001", "1/2/1": null, "2/0/1": "1.001" },
  devices: { "1.1.1": { name: "Aktor", links: [["1/1/1", true]] }, "1.1.2": { name: "Taster" }, "1.2.1": { name: "Wetter" } },
});
proj.gas["1/1/1"].path = "Licht › EG";
proj.gas["1/1/2"].path = "Heizung › OG";
proj.gas["1/2/1"].name = "";
proj.gas["2/0/1"].name = "Ärger";
const rows = byTime([
  ...every(20, 10 * MIN, (t, k) => W(t, "1.1.1", "1/1/1", k & 1)),
  ...every(5, 7 * MIN, (t) => W(t + 3, "1.1.9", "3/3/3", "0c4c")),
  W(2 * DAY, "1.2.1", "1/1/2", "0c4c"),
]);
const R = run(rows, { project: proj });
const union = gaUnion(proj, R.gaStat, devIndex(R.devs));

test("group-address rows: filters, tree selection and counts", () => {
  const ids = (o) => gaRows(union, o).map((r) => r.a);
  assert.deepEqual(ids(), ["1/1/1", "1/1/2", "1/2/1", "2/0/1", "3/3/3"]);
  const cases = [
    [{ filter: "bus" }, ["1/1/1", "1/1/2", "3/3/3"]],
    [{ filter: "quiet" }, ["1/2/1", "2/0/1"]],
    [{ filter: "unk" }, ["3/3/3"]],
    [{ filter: "cyc" }, ["1/1/1"]],
    [{ sel: "1" }, ["1/1/1", "1/1/2", "1/2/1"]],
    [{ sel: "1/1" }, ["1/1/1", "1/1/2"]],
    [{ sel: "unk" }, ["3/3/3"]],
    [{ filter: "bus", sel: "1/2" }, []],
  ];
  for (const [o, want] of cases) assert.deepEqual(ids(o), want, JSON.stringify(o));
  assert.ok(ids({ filter: "dev" }).includes("3/3/3"));
  assert.deepEqual({ ...gaFilterCounts(union), dev: 0 }, { all: 5, bus: 3, quiet: 2, unk: 1, dev: 0, cyc: 1 });
});

test("sorts: unnamed rows last both ways, counts and times with ties by address", () => {
  const ids = (k, dir) => gaRows(union, { sort: { k, dir } }).map((r) => r.a);
  assert.deepEqual(ids("name", 1), ["2/0/1", "1/1/1", "1/1/2", "1/2/1", "3/3/3"]);
  assert.deepEqual(ids("name", -1), ["1/1/2", "1/1/1", "2/0/1", "1/2/1", "3/3/3"]);
  assert.deepEqual(ids("n", -1), ["1/1/1", "3/3/3", "1/1/2", "1/2/1", "2/0/1"]);
  assert.deepEqual(ids("last", -1).slice(0, 2), ["1/1/2", "1/1/1"]);
  assert.deepEqual(ids("ga", -1), ["3/3/3", "2/0/1", "1/2/1", "1/1/2", "1/1/1"]);
  assert.deepEqual(nextSort({ k: "ga", dir: 1 }, "n", ["n", "last"]), { k: "n", dir: -1 });
  assert.deepEqual(nextSort({ k: "n", dir: -1 }, "n", ["n", "last"]), { k: "n", dir: 1 });
  assert.deepEqual(nextSort({ k: "n", dir: -1 }, "name", ["n", "last"]), { k: "name", dir: 1 });
});

test("tree: groups named from paths, counts, unknown apart; a main node opens, closes, stays open", () => {
  const tr = gaTree(union);
  assert.equal(tr.total, 5);
  assert.deepEqual(tr.mains.map((m) => [m.key, m.name, m.n, m.active]), [["1", "Licht", 3, 2], ["2", "", 1, 0]]);
  assert.deepEqual(tr.mains[0].mids.map((m) => [m.key, m.name, m.n]), [["1/1", "EG", 2], ["1/2", "", 1]]);
  assert.deepEqual([tr.unk, tr.unkActive], [1, 1]);
  let st = { sel: "all", open: new Set() };
  st = treeClick(st, "1", true);
  assert.deepEqual([st.sel, [...st.open]], ["1", ["1"]]);
  st = treeClick(st, "1/1", false);
  assert.deepEqual([st.sel, [...st.open]], ["1/1", ["1"]]);
  st = treeClick(st, "1", true); // open but not selected: stays open
  assert.deepEqual([st.sel, [...st.open]], ["1", ["1"]]);
  st = treeClick(st, "1", true); // open and selected: closes
  assert.deepEqual([st.sel, [...st.open]], ["1", []]);
});

test("sending behaviour", () => {
  const cases = [
    [null, "–"],
    [{ n: 0 }, "–"],
    [{ n: 9, fixed: 600e3, cyclic: true, medIv: 600e3 }, "⟳ fest 10 Min."],
    [{ n: 9, fixed: 0, cyclic: true, medIv: 120e3 }, "zyklisch ≈ 2 Min."],
    [{ n: 3, W: 1, A: 0, R: 2 }, "einzeln"],
    [{ n: 3, W: 2, A: 1, R: 0 }, "bei Änderung"],
  ];
  for (const [s, want] of cases) assert.equal(sendBehaviour(s).text, want);
});

test("device rows: range counts, filters, sorts and lines", () => {
  const all = paCounts(R, "all");
  const day = paCounts(R, "24h");
  assert.equal(all.total, 26);
  assert.deepEqual([...day.map.keys()], ["1.2.1"]); // the others sent two days before the end
  assert.equal(day.total, 1);
  assert.deepEqual([...paCounts(R, "7d").map.get("1.1.1").gas], ["1/1/1"]);
  const du = devUnion(proj, R.paStat);
  const ids = (counts, o) => devRows(du, counts, o).map((r) => r.pa);
  assert.deepEqual(ids(all.map, {}), ["1.1.1", "1.1.2", "1.1.9", "1.2.1"]);
  assert.deepEqual(ids(day.map, { f: "never" }), ["1.1.1", "1.1.2"]);
  assert.deepEqual(ids(all.map, { f: "never" }), ["1.1.2"]);
  assert.deepEqual(ids(all.map, { f: "unk" }), ["1.1.9"]);
  assert.deepEqual(ids(all.map, { f: "active", sort: { k: "n", dir: -1 } }), ["1.1.1", "1.1.9", "1.2.1"]);
  assert.deepEqual(ids(all.map, { sort: { k: "name", dir: 1 } }), ["1.1.1", "1.1.2", "1.2.1", "1.1.9"]);
  // by address, descending: lines reversed, devices inside a line still ascending
  const grouped = byLine(devRows(du, all.map, { sort: { k: "pa", dir: -1 } }), -1);
  assert.deepEqual(grouped.map(([l, list]) => [l, list.map((r) => r.pa)]), [["1.2", ["1.2.1"]], ["1.1", ["1.1.1", "1.1.2", "1.1.9"]]]);
  assert.equal(share(0, 0, String), "–");
  assert.equal(share(1, 4, (v) => v.toFixed(1)), "25.0 %");
});

const svgNums = (svg, re) => [...svg.matchAll(re)].map((m) => Number(m[1]));

test("value chart: points, thinning, boolean range and the timeline", () => {
  const first = T0;
  const last = T0 + DAY;
  const valueOf = (r) => r.v;
  const mk = (vals) => {
    const tel = vals.map((v, k) => ({ t: T0 + k * 1000, a: k % 5 === 4 ? "R" : "W", v }));
    return { rows: tel, s: { idx: tel.map((_, k) => k), medIv: 1000 } };
  };
  const big = mk(Array.from({ length: 5000 }, (_, k) => k));
  const pts = chartPoints(big.s, big.rows, valueOf);
  assert.ok(pts.ts.length <= 802 && pts.ts.length > 700);
  assert.equal(pts.vs[pts.vs.length - 1], 4998); // the last non-read point is kept
  // a constant boolean is drawn on 0 … 1: the label "1" at the top and "0" at the bottom
  const flat = mk([1, 1, 1]);
  const svg = valueChart({ ...flat, valueOf, bool: true, first, last });
  assert.match(svg, /aria-label="Werteverlauf"/);
  assert.deepEqual([...svg.matchAll(/text-anchor="end">([01])</g)].map((m) => m[1]), ["1", "0"]);
  const ys = svgNums(svg, /<circle class="vdot" cx="[\d.]+" cy="([\d.]+)"/g);
  assert.equal(ys[0], 8); // value 1 sits on the top line
  // two equal numbers span value ± 1, widened by 8 %
  const num = valueChart({ ...mk([20, 20]), valueOf, bool: false, first, last });
  assert.deepEqual([...num.matchAll(/text-anchor="end">([\d,.-]+)</g)].map((m) => m[1]), ["21,2", "20,4", "19,6", "18,8"]);
  assert.match(num, /keine Daten/);
  // one value: the timeline of the telegrams
  const one = valueChart({ ...mk([5]), valueOf, bool: true, first, last });
  assert.match(one, /aria-label="Zeitpunkte der Telegramme"/);
  assert.equal((one.match(/class="vbar"/g) || []).length, 1);
});

test("report: header, categories in order, status tags and the golden text", () => {
  const p = project({ gas: { "1/1/1": "9.001" }, devices: { "1.1.1": { name: "Regler", links: [["1/1/1", true]] } }, extra: { file: "Haus.knxproj", etsVer: "ETS6" } });
  const rr = byTime([...every(6, MIN, (t) => W(t, "1.1.1", "1/1/1", "05")), ...every(3, MIN, (t) => W(t + 7, "1.1.7", "2/2/2", 1)), A(10 * MIN, "1.1.7", "2/2/2", 0)]);
  const res = run(rr, { project: p });
  const size = res.devs.find((d) => d.cat === "size");
  const unk = res.devs.find((d) => d.cat === "ga-unknown");
  const notes = {
    [size.key]: { st: "fixed", at: T0, stAt: T0 + MIN },
    [unk.key]: { st: "ok", note: "Visu <b>", at: T0 + H },
  };
  assert.equal(statusTag(size, notes), "[behoben, aber wieder aufgetreten]");
  assert.equal(statusTag(size, { [size.key]: { st: "fixed", stAt: T0 + H } }), "[behoben]");
  const text = reportText({ devs: res.devs, notes, project: p, plant: "Haus", first: rr[0].t, last: rr[rr.length - 1].t, now: T0 + DAY });
  assert.equal(text, readFileSync(new URL("./golden/abw_report.txt", import.meta.url), "utf8"));
  const empty = reportText({ devs: [], notes: {}, project: null, plant: "", first: null, last: null, now: T0 });
  assert.deepEqual(empty.split("\n").slice(1), ["Anlage: –", "ETS-Projekt: –", "Zeitraum: –", "Erstellt: 02.03.2026 09:00"]);
});

test("deviations view: a long never list starts folded, grade filters hide done entries", async () => {
  const { renderAbw } = await import("../src/views/abw/abw.js");
  const { S, COL } = await import("../src/shell/state.js");
  globalThis.localStorage ??= { getItem: () => null, setItem: () => {} };
  const never = (n) => ({ key: "never:x", cat: "never", grade: "hinweis", list: Array.from({ length: n }, (_, k) => `7/0/${k}`) });
  const unk = { key: "ga-unknown:2/2/2", cat: "ga-unknown", grade: "sicher", ga: "2/2/2", pas: ["1.1.7"], count: 3, first: T0, last: T0 + MIN, info: "<i>" };
  const el = { innerHTML: "" };
  Object.assign(S, { project: { name: "P", gas: {}, devices: {} }, tel: [], devs: [unk, never(26)], abwFilter: "all" });
  COL.on = true;
  COL.notes = { [unk.key]: { st: "ok", stAt: T0 + H } };
  renderAbw(el);
  assert.match(el.innerHTML, /data-cat="ga-unknown" open/);
  assert.match(el.innerHTML, /data-cat="never">/);
  assert.match(el.innerHTML, /class="dv done" data-key="ga-unknown:2\/2\/2"/);
  assert.ok(!el.innerHTML.includes("<i>"));
  S.devs = [unk, never(25)];
  S.abwFilter = "sicher";
  renderAbw(el);
  assert.ok(!el.innerHTML.includes('data-key="ga-unknown:2/2/2"'));
  S.abwFilter = "hinweis";
  renderAbw(el);
  assert.match(el.innerHTML, /data-cat="never" open/);
  COL.on = false;
});
