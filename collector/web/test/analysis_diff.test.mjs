// The optimised analysis against a plain reference written the obvious way, on seeded plants.
import { test } from "node:test";
import assert from "node:assert/strict";
import { genPlant } from "../../../bench/web/gen.mjs";
import { codec } from "./analysis_fixture.mjs";
import { analyse, cycleOf, obsSegment } from "../src/analysis/index.js";

const lineOf = (pa) => pa.split(".").slice(0, 2).join(".");
const inc = (m, k, by = 1) => m.set(k, (m.get(k) || 0) + by);

function reference(rows, project, events) {
  const ev = [...events].sort((a, b) => a.t - b.t);
  const seg = obsSegment(ev);
  const ga = new Map();
  const pa = new Map();
  const chg = [];
  const prev = [];
  const hopP = new Map();
  const hopL = new Map();
  const repL = new Map();
  const lastPay = new Map();
  rows.forEach((r, i) => {
    if (!ga.has(r.d)) ga.set(r.d, { n: 0, W: 0, R: 0, A: 0, first: r.t, last: 0, lastVal: -1, senders: new Map(), writers: new Set(), idx: [], values: new Set(), chg: 0, times: [] });
    const g = ga.get(r.d);
    g.n++;
    g[r.a]++;
    g.last = r.t;
    g.idx.push(i);
    inc(g.senders, r.s);
    if (r.a !== "R") {
      const key = r.sm != null ? "s" + r.sm : r.raw;
      prev[i] = g.lastVal;
      g.lastVal = i;
      g.times.push(r.t);
      if (r.a === "W") g.writers.add(r.s);
      g.values.add(key);
      chg[i] = lastPay.get(r.d) !== key ? 1 : 0;
      if (chg[i]) g.chg++;
      lastPay.set(r.d, key);
    } else {
      chg[i] = 0;
      prev[i] = -1;
    }
    if (!pa.has(r.s)) pa.set(r.s, { n: 0, first: r.t, last: 0, gas: new Map() });
    const p = pa.get(r.s);
    p.n++;
    p.last = r.t;
    inc(p.gas, r.d);
    const mode = ev.filter((e) => e.kind === "connect" && e.t <= r.t).pop();
    const routing = mode && mode.text.startsWith("Routing:");
    if (r.hop != null && r.t >= seg.from && !routing) {
      const l = lineOf(r.s);
      if (!repL.has(l)) repL.set(l, { n: 0, rep: 0 });
      repL.get(l).n++;
      if (r.rep) repL.get(l).rep++;
      else {
        if (!hopP.has(r.s)) hopP.set(r.s, new Map());
        if (!hopL.has(l)) hopL.set(l, new Map());
        inc(hopP.get(r.s), r.hop);
        inc(hopL.get(l), r.hop);
      }
    }
  });
  // value checks on project addresses
  const found = new Map();
  const add = (key, i) => {
    if (!found.has(key)) found.set(key, { count: 0, first: rows[i].t, idx: i });
    const f = found.get(key);
    f.count++;
    f.last = rows[i].t;
  };
  const responders = new Map();
  rows.forEach((r, i) => {
    const g = project.gas[r.d];
    if (r.a === "R" || !g) return;
    const ty = codec.parseDpt(g.dpt || "");
    if (ty) {
      const res = codec.decode(ty, r);
      if (res.mismatch) add(`size:${r.d}|${r.s}`, i);
    }
    const d = project.devices[r.s];
    if (d && !d.tunnelOf && !g.links.includes(r.s)) add(`unlinked:${r.d}|${r.s}`, i);
    if (r.a === "A") {
      add(`multi-resp:${r.d}`, i);
      if (!responders.has(r.d)) responders.set(r.d, new Set());
      responders.get(r.d).add(r.s);
    }
  });
  for (const [d, set] of responders) if (set.size < 2) found.delete(`multi-resp:${d}`);
  return { ga, pa, chg, prev, hopP, hopL, repL, found };
}

const plain = (m) => [...m].map(([k, v]) => [k, v instanceof Map ? [...v] : v]);

test("optimised pass equals the plain reference on 20 seeded plants", () => {
  for (let seed = 1; seed <= 20; seed++) {
    const p = genPlant({ seed, telegrams: 1500 + seed * 150, addresses: 40 + seed, senders: 12 + (seed % 7), days: 2, gaps: seed % 3 });
    if (seed % 4 === 0) p.events.push({ t: p.rows[Math.floor(p.rows.length / 2)].t, kind: "connect", text: "Routing: höre auf 224.0.23.12:3671 (Netzwerkkarte 10.0.0.2)" });
    if (seed % 5 === 0) p.events.push({ t: p.rows[Math.floor(p.rows.length / 3)].t, kind: "connect", text: "Verbunden mit 192.168.1.11:3671 (Busmonitor)" });
    const R = analyse({ rows: p.rows, project: p.project, events: p.events, codec, now: p.rows[p.rows.length - 1].t });
    const ref = reference(p.rows, p.project, p.events);
    const msg = `seed ${seed}`;
    assert.deepEqual([...R.gaStat.keys()], [...ref.ga.keys()], msg);
    for (const [a, g] of ref.ga) {
      const s = R.gaStat.get(a);
      const c = cycleOf(g.times);
      assert.deepEqual(
        [s.n, s.W, s.R, s.A, s.first, s.last, s.lastVal, [...s.senders], [...s.writers], [...s.idx], [...s.values], s.chg ?? 0, s.medIv, s.fixed, s.cyclic],
        [g.n, g.W, g.R, g.A, g.first, g.last, g.lastVal, [...g.senders], [...g.writers], g.idx, [...g.values], g.chg, c.medIv, c.fixed, c.cyclic],
        `${msg} ${a}`);
    }
    assert.deepEqual([...R.paStat].map(([k, v]) => [k, v.n, v.first, v.last, [...v.gas]]), [...ref.pa].map(([k, v]) => [k, v.n, v.first, v.last, [...v.gas]]), msg);
    assert.deepEqual([...R.chg], ref.chg, msg);
    assert.deepEqual([...R.prev], ref.prev, msg);
    assert.deepEqual(plain(R.hopP), plain(ref.hopP), msg);
    assert.deepEqual(plain(R.hopL), plain(ref.hopL), msg);
    assert.deepEqual(plain(R.repL), plain(ref.repL), msg);
    const got = R.devs.filter((d) => ["size", "unlinked", "unlinked-ph", "multi-resp"].includes(d.cat))
      .map((d) => [d.key.replace(/^unlinked-ph:/, "unlinked:"), { count: d.count, first: d.first, last: d.last, idx: d.cat === "multi-resp" ? undefined : d.idx }]);
    const want = [...ref.found].map(([k, f]) => [k, { count: f.count, first: f.first, last: f.last, idx: k.startsWith("multi-resp") ? undefined : f.idx }]);
    const sortK = (a) => a.sort((x, y) => (x[0] < y[0] ? -1 : x[0] > y[0] ? 1 : 0));
    assert.deepEqual(sortK(got), sortK(want), msg);
  }
});
