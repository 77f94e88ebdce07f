import { test } from "node:test";
import assert from "node:assert/strict";
import { DAY, H, MIN, Rq, T0, W, byTime, every, run } from "./analysis_fixture.mjs";
import { mergeNote, openRecCount, recEffectOf, recommendations } from "../src/insights/index.js";

// Two anchor telegrams on a quiet address pin the recording to [0, span].
const anchors = (span) => [W(0, "9.9.9", "31/7/255", 1), W(span, "9.9.9", "31/7/255", 1)];
const named = (names) => ({ name: "P", gas: Object.fromEntries(Object.entries(names).map(([a, name]) => [a, { a, name, dpt: null }])), devices: {}, lines: {} });
// Address rules only: in these small recordings one sender always dominates.
const recsOf = (rows, project = null) => recommendations(run(byTime(rows)), project).filter((r) => r.rule !== "load")
  .map((r) => ({ key: r.key, sev: r.sev, save: Math.round(r.save), ...(r.safety ? { safety: true } : {}) }));

test("recommendation rules at their boundaries", () => {
  const cyc = (iv, n, v = (k) => 0, ga = "1/1/1") => every(n, iv, (t, k) => W(t, "1.1.1", ga, v(k)));
  const alt = (k) => k & 1;
  const cases = [
    { name: "10 s, two values: short with target 600 s, no wd", rows: [...cyc(10e3, 8640, alt), ...anchors(DAY)],
      want: [{ key: "rec:short:1/1/1", sev: "warn", save: 8640 - 144 }] },
    { name: "short excludes the other rules (reads too)",
      rows: [...cyc(10e3, 8640, alt), ...every(300, 288e3, (t) => Rq(t + 5, "1.1.9", "1/1/1")), ...anchors(DAY)],
      want: [{ key: "rec:short:1/1/1", sev: "warn", save: 8640 + 300 - 144 }] },
    { name: "10 s, many values: target 300 s", rows: [...cyc(10e3, 8640, (k) => k % 5), ...anchors(DAY)],
      want: [{ key: "rec:short:1/1/1", sev: "warn", save: 8640 - 288 }] },
    { name: "60 s constant: wd", rows: [...cyc(60e3, 1440), ...anchors(DAY)],
      want: [{ key: "rec:wd:1/1/1", sev: "info", save: 1296 }] },
    { name: "240 s constant: wd", rows: [...cyc(240e3, 360), ...anchors(DAY)],
      want: [{ key: "rec:wd:1/1/1", sev: "info", save: 216 }] },
    { name: "300 s constant: nothing", rows: [...cyc(300e3, 288), ...anchors(DAY)], want: [] },
    { name: "wind alarm every 45 min: safe", project: named({ "1/1/1": "Windalarm Dach" }),
      rows: [...cyc(45 * MIN, 32), ...anchors(DAY)], want: [{ key: "rec:safe:1/1/1", sev: "warn", save: 0, safety: true }] },
    { name: "wind alarm every 30 min: nothing", project: named({ "1/1/1": "Windalarm Dach" }),
      rows: [...cyc(30 * MIN, 48), ...anchors(DAY)], want: [] },
    { name: "150 reads in 12 h: poll", rows: [...every(150, 288e3, (t) => Rq(t + 1, "1.1.9", "1/1/2")), ...anchors(12 * H)],
      want: [{ key: "rec:poll:1/1/2", sev: "warn", save: 600 }] },
    { name: "fine threshold in bursts: thr", rows: [...every(3000, 1, (t, k) => W(Math.floor(k / 5) * 144e3 + (k % 5) * 2e3, "1.1.1", "1/1/3", `0c${(k % 200).toString(16).padStart(2, "0")}`)), ...anchors(DAY)],
      want: [{ key: "rec:thr:1/1/3", sev: "info", save: 1800 }] },
    { name: "warn before info, then by saving", rows: [...cyc(60e3, 1440, () => 0, "1/1/5"), ...cyc(240e3, 360, () => 0, "1/1/6"),
      ...every(250, 345.6e3, (t) => Rq(t + 1, "1.1.9", "1/1/2")), ...anchors(DAY)],
    want: [{ key: "rec:poll:1/1/2", sev: "warn", save: 500 }, { key: "rec:wd:1/1/5", sev: "info", save: 1296 }, { key: "rec:wd:1/1/6", sev: "info", save: 216 }] },
  ];
  for (const c of cases) assert.deepEqual(recsOf(c.rows, c.project), c.want, c.name);
});

test("one sender dominating: only in recordings of more than 200 telegrams", () => {
  const rows = (n, big) => byTime(every(n, 10 * MIN, (t, k) => {
    const s = k < big ? "1.1.1" : `1.1.${2 + (k % 6)}`;
    return W(t, s, `1/2/${s.split(".")[2]}`, 0);
  }));
  assert.deepEqual(recommendations(run(rows(200, 82)), null), []);
  const r = recommendations(run(rows(201, 83)), { gas: {}, devices: { "1.1.1": { pa: "1.1.1", name: "Wetterstation" } } });
  assert.deepEqual(r.map((x) => [x.key, x.sev, x.finding]), [["rec:load:1.1.1", "warn", "1.1.1 Wetterstation verursacht 41 % aller Telegramme."]]);
});

test("texts of a recommendation", () => {
  const rows = [...every(8640, 10e3, (t, k) => W(t, "1.1.1", "1/1/1", k & 1)), ...anchors(DAY)];
  const [r] = recommendations(run(byTime(rows)), null);
  assert.equal(r.kind, "Zykluszeit zu kurz");
  assert.equal(r.finding, "sendet fest alle 10 s (≈ 8\u00a0640 Telegramme/Tag); der Wert ändert sich nur bei 100 % der Telegramme.");
  assert.equal(r.advice, "Zyklisches Senden auf 10 Min. erhöhen – für ein Lebenszeichen/Watchdog reicht das in der Regel.");
  const reads = [...every(150, 288e3, (t, k) => Rq(t + 1, k % 2 ? "1.1.9" : "0.0.1", "1/1/2")), ...anchors(12 * H)];
  assert.equal(recommendations(run(byTime(reads)), null)[0].finding, "300 Leseanfragen pro Tag von 0.0.1, 1.1.9; jede erzeugt zusätzlich eine Antwort.");
});

test("effect of a done recommendation is measured from the time the status was set", () => {
  // 100 telegrams a day for 7 days, then 20 a day for 3 days
  const rows = byTime([
    ...every(700, 864e3, (t) => W(t, "1.1.1", "1/1/1", 0)),
    ...every(60, 4320e3, (t) => W(7 * DAY + t, "1.1.1", "1/1/1", 0)),
    ...anchors(10 * DAY),
  ]);
  const R = run(rows);
  const r = { key: "rec:wd:1/1/1", ga: "1/1/1" };
  const end = T0 + 10 * DAY;
  const done = mergeNote(undefined, { st: "ok" }, end - 3 * DAY, 0);
  const edited = mergeNote(done, { note: "Zyklus auf 10 Min." }, end - 10 * MIN, end);
  const round = (e) => e && (e.pending ? e : { before: Math.round(e.before), after: Math.round(e.after), p: Math.round(e.p), better: e.better, weak: e.weak });
  const cases = [
    { name: "3 days before the end", note: done, want: { before: 100, after: 20, p: 80, better: true, weak: false } },
    { name: "note text edited later: same split", note: edited, want: { before: 100, after: 20, p: 80, better: true, weak: false } },
    { name: "10 minutes before the end", note: mergeNote(undefined, { st: "ok" }, end - 10 * MIN, 0), want: { pending: true } },
    { name: "ignored: nothing", note: mergeNote(undefined, { st: "ign" }, end - 3 * DAY, 0), want: null },
    { name: "before the recording: nothing", note: mergeNote(undefined, { st: "ok" }, T0 - DAY, 0), want: null },
  ];
  for (const c of cases) assert.deepEqual(round(recEffectOf(R, r, c.note)), c.want, c.name);
  assert.equal(recEffectOf(R, { key: "rec:load:1.1.1", pa: "1.1.1" }, done), null);
  assert.equal(edited.stAt, done.stAt);
  assert.equal(mergeNote(undefined, { st: "ok" }, 5, 9).stAt, 9, "never before the last telegram");
});

test("badge counts recommendations without status", () => {
  const recs = [{ key: "a" }, { key: "b" }, { key: "c" }];
  assert.equal(openRecCount(recs, { a: { st: "ok" }, b: { st: "ign" }, c: { note: "x" } }), 1);
  assert.equal(openRecCount(recs, {}), 3);
});
