import { test } from "node:test";
import assert from "node:assert/strict";
import { MIN, run } from "./analysis_fixture.mjs";
import { busRate, dayStarts, detectChanges } from "../src/insights/index.js";

const row = (t, d, s = "1.1.1") => ({ t, s, d, a: "W", sm: 0, raw: "", hop: null, rep: false });
const midnight = (y, m, d) => new Date(y, m - 1, d).getTime();

// `counts[k]` telegrams on ga spread evenly over calendar day k from local midnight of `start`;
// a count given as [n, minutes] puts n telegrams into the first minutes of that day only.
// An anchor at the following midnight closes the last day.
function daily(start, counts, ga = "1/1/1") {
  const d0 = new Date(start);
  const day = (k) => midnight(d0.getFullYear(), d0.getMonth() + 1, d0.getDate() + k);
  const rows = [];
  counts.forEach((c, k) => {
    const [n, len] = Array.isArray(c) ? c : [c, (day(k + 1) - day(k)) / MIN];
    for (let j = 0; j < n; j++) rows.push(row(day(k) + Math.floor((j * len * MIN) / (Array.isArray(c) ? n - 1 : n)), ga));
  });
  rows.push(row(day(counts.length), "31/7/255", "9.9.9"));
  return rows.sort((x, y) => x.t - y.t);
}

const start = midnight(2026, 3, 2);

test("permanent changes per address over the kept days", () => {
  const cases = [
    { name: "1000, 1010, 400, 420: change at the third day", counts: [1000, 1010, 400, 420], days: 4,
      want: [{ at: 2, before: 1005, after: 410, rel: -59 }] },
    { name: "overlapping days: none", counts: [1000, 390, 420, 380], days: 4, want: [] },
    { name: "100 to 60: below 50 a day", counts: [100, 100, 60, 60], days: 4, want: [] },
    { name: "rise from nothing: rel 1", counts: [0, 0, 0, 200, 210], other: [50, 50, 50, 50, 50], days: 5,
      want: [{ at: 3, before: 0, after: 205, rel: 100 }] },
    { name: "3 qualifying days: none", counts: [1000, 1000, 100], days: 3, want: [] },
    { name: "a day with 1 h 59 min does not count", counts: [1000, 1000, [200, 119], 100, 100], days: 4,
      want: [{ at: 3, before: 1000, after: 100, rel: -90 }] },
    { name: "a day with 2 h 1 min counts", counts: [1000, 1000, [200, 121], 100, 100], days: 5, wantDays: true },
  ];
  for (const c of cases) {
    const rows = daily(start, c.counts);
    if (c.other) rows.push(...daily(start, c.other, "1/1/9").slice(0, -1));
    rows.sort((x, y) => x.t - y.t);
    const R = run(rows);
    const { changes, days } = detectChanges(R);
    assert.equal(days, c.days, c.name);
    if (c.wantDays) continue;
    const got = changes.filter((x) => x.ga === "1/1/1").map((x) => ({
      at: Math.round((x.at - start) / 864e5), before: Math.round(x.before), after: Math.round(x.after), rel: Math.round(x.rel * 100),
    }));
    assert.deepEqual(got, c.want, c.name);
  }
});

test("changes are ordered by absolute difference and cached per analysis", () => {
  const rows = [...daily(start, [1000, 1000, 100, 100]), ...daily(start, [500, 500, 5000, 5000], "1/1/2").slice(0, -1)].sort((x, y) => x.t - y.t);
  const R = run(rows);
  const res = detectChanges(R);
  assert.deepEqual(res.changes.map((x) => x.ga), ["1/1/2", "1/1/1"]);
  assert.equal(detectChanges({ ...R, devs: [] }), res, "a coupler click keeps the statistics and the result");
});

test("day starts step by calendar day across daylight-saving changes", () => {
  const label = (t) => { const d = new Date(t); return `${d.getDate()}.${d.getMonth() + 1}.`; };
  for (const [from, n] of [[midnight(2026, 3, 26), 7], [midnight(2026, 10, 22), 7]]) {
    const R = run(daily(from, Array(n).fill(100)));
    const ds = dayStarts(R);
    assert.equal(ds.length, n);
    assert.equal(new Set(ds.map(label)).size, n, "no label twice");
    assert.ok(ds.every((t) => new Date(t).getHours() === 0 && new Date(t).getMinutes() === 0));
    // a 23 or 25 hour day still has its 100 telegrams spread over the whole day
    const rates = ds.map((t, k) => busRate(R, t, k + 1 < n ? ds[k + 1] : Infinity));
    assert.ok(rates.every((r) => r != null && r > 90 && r < 110), rates.join(","));
  }
});

test("rates: no recording in the window, under 30 minutes, or nothing at all", () => {
  const R = run(daily(start, [1000, 1000]));
  assert.equal(busRate(R, start - 864e5, start), null);
  assert.equal(busRate(R, start, start + 29 * MIN), null);
  assert.ok(busRate(R, start, start + 31 * MIN) > 0);
  const E = run([]);
  assert.deepEqual(dayStarts(E), []);
  assert.deepEqual(detectChanges(E), { changes: [], days: 0 });
});
