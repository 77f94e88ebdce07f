// The analysis in steps: the same result as in one go, and the page's runner that swaps a result
// into S only when a run is complete and lets a newer run supersede an older one.
import assert from "node:assert/strict";
import { test } from "node:test";
import { genPlant } from "../../../bench/web/gen.mjs";
import { codec } from "./analysis_fixture.mjs";
import { analyse, analyseSteps } from "../src/analysis/index.js";
import { CHUNK } from "../src/analysis/stats.js";
import { runAnalyse } from "../src/shell/analyse.js";
import { S } from "../src/shell/state.js";

const plant = genPlant({ seed: 3, telegrams: 2 * CHUNK + 500, addresses: 50, senders: 15, days: 2, gaps: 1 });
const now = plant.rows[plant.rows.length - 1].t;
// everything a view reads, without the timing
const shown = (R) => JSON.stringify({ ...R, analyseMs: 0, types: [...R.types] }, (k, v) => {
  if (v instanceof Map) return [...v];
  if (v instanceof Set) return [...v];
  if (ArrayBuffer.isView(v)) return Array.from(v);
  return v;
});

test("the steps give what one go gives and yield on the way", () => {
  const input = { rows: plant.rows, project: plant.project, events: plant.events, codec, now };
  const steps = analyseSteps(input);
  let yields = 0;
  let r;
  while (!(r = steps.next()).done) yields++;
  assert.ok(yields > 6, `${yields} steps`);
  assert.equal(shown(r.value), shown(analyse(input)));
});

test("a run over more rows of the same list reuses the interned rows and gives what a fresh run gives", () => {
  const rows = plant.rows.slice(0, 1000);
  const input = (n) => ({ rows, n, project: plant.project, events: plant.events, codec, now });
  const cache = {};
  for (const n of [400, 400, 1000]) {
    analyse({ ...input(n), cache });
    assert.equal(cache.I.done, n);
  }
  // appended rows (the list grows beyond the room interned so far)
  for (const r of plant.rows.slice(1000, 3000)) rows.push(r);
  const seen = cache.I;
  const R = analyse({ ...input(rows.length), cache });
  assert.notEqual(cache.I.T, seen.T);
  assert.equal(shown(R), shown(analyse(input(rows.length))));
  // another list starts afresh
  analyse({ ...input(10), rows: plant.rows, cache });
  assert.equal(cache.I.done, 10);
});

test("the runner swaps a whole result into S and a newer run supersedes an older one", async () => {
  Object.assign(S, { project: plant.project, tel: plant.rows.slice(0, CHUNK), R: null, devs: [] });
  const landed = [];
  const first = runAnalyse((R) => landed.push(["first", R]), { sliceMs: 0 });
  assert.equal(S.R, null, "nothing in S after the first slice");
  S.tel = plant.rows; // another recording
  const second = runAnalyse((R) => landed.push(["second", R]), { sliceMs: 0 });
  assert.equal(S.R, null);
  assert.deepEqual(await Promise.all([first, second]), ["superseded", "done"]);
  assert.deepEqual(landed.map(([k]) => k), ["second"]);
  assert.equal(S.R, landed[0][1]);
  assert.equal(S.devs, S.R.devs);
  assert.equal(S.R.n, plant.rows.length);
  // the first slice runs at once: work that fits in it is in S before runAnalyse returns (the slice
  // is made long, so a loaded machine cannot push the work into a later task)
  S.tel = plant.rows.slice(0, 100);
  const small = runAnalyse(() => {}, { sliceMs: 60_000 });
  assert.equal(S.R.n, 100);
  assert.equal(await small, "done");
});
