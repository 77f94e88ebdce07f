import { test } from "node:test";
import assert from "node:assert/strict";
import { demoProject, demoTelegrams } from "../src/import/demo.js";
import { decode, parseDpt } from "../src/codec/index.js";

const NOW = Date.UTC(2024, 2, 31, 10, 17, 42, 345); // the change to summer time lies inside
const H = 3600000;

test("the sample recording covers exactly 48 hours up to a whole minute, the same on every run", () => {
  for (const now of [NOW, Date.UTC(2024, 9, 27, 23, 59, 59, 999), Date.UTC(2025, 0, 1, 0, 0)]) {
    const rows = demoTelegrams(now);
    const end = Math.floor(now / 60000) * 60000;
    assert.equal(end % 60000, 0);
    assert.ok(rows[0].t >= end - 48 * H && rows.at(-1).t <= end);
    assert.ok(rows[0].t - (end - 48 * H) < 1000, "starts at the start");
    assert.ok(rows.every((r, i) => i === 0 || rows[i - 1].t <= r.t), "sorted");
    assert.ok(rows.every((r) => Number.isInteger(r.t)));
    assert.deepEqual(demoTelegrams(now), rows);
  }
  const a = demoTelegrams(NOW);
  assert.notDeepEqual(demoTelegrams(NOW + 60000), a);
  // The time zone is an input: another offset moves the daily events, not the recording's span.
  const utc = demoTelegrams(NOW, () => 0);
  assert.equal(utc.length > 0, true);
  assert.notDeepEqual(utc.filter((r) => r.d === "1/0/3"), a.filter((r) => r.d === "1/0/3"));
});

test("the sample recording fits its project except where it should not", () => {
  const p = demoProject(NOW);
  const rows = demoTelegrams(NOW);
  const unknownGa = new Set(rows.filter((r) => !p.gas[r.d]).map((r) => r.d));
  assert.deepEqual([...unknownGa].sort(), ["0/0/9", "11/1/53", "14/7/200"]);
  const unknownPa = new Set(rows.filter((r) => !p.devices[r.s]).map((r) => r.s));
  assert.deepEqual([...unknownPa].sort(), ["1.1.250", "15.15.20"]);
  const end = Math.floor(NOW / 60000) * 60000;
  // the bathroom temperature falls silent 31 h 17 min after the start
  const bath = rows.filter((r) => r.d === "3/1/1");
  assert.ok(bath.at(-1).t <= end - 48 * H + (31 * 60 + 17) * 60000 + 5000);
  // every telegram of a typed address decodes, except the planted size errors and the outlier
  const bad = rows.filter((r) => p.gas[r.d]?.dpt && r.a !== "R")
    .map((r) => ({ r, v: decode(parseDpt(p.gas[r.d].dpt), r) })).filter(({ v }) => v.mismatch || v.unknown);
  assert.deepEqual([...new Set(bad.map(({ r }) => r.d))], ["3/0/2"]);
  const outlier = rows.filter((r) => r.d === "4/0/1").map((r) => decode(parseDpt("9.001"), r).num);
  assert.equal(outlier.filter((v) => v > 100).length, 1);
  // each day's scripted events, clipped to the 48 hours
  for (const [d, local] of [["1/0/3", [6, 7]], ["1/1/3", [6, 7]], ["6/0/2", [12, 12]]]) {
    for (const r of rows.filter((x) => x.d === d)) {
      const h = new Date(r.t).getHours();
      assert.ok(h >= local[0] && h <= local[1], `${d} at ${new Date(r.t)}`);
    }
  }
});

test("the sample project", () => {
  const p = demoProject(NOW);
  assert.equal(p.name, "Beispielanlage EFH Muster");
  assert.equal(p.source, "demo");
  assert.equal(p.etsVer, "Beispiel");
  assert.equal(Object.keys(p.devices).length, 17);
  assert.equal(Object.keys(p.gas).length, 35);
  assert.deepEqual(p.lines["1.1"], { key: "1.1", area: 1, line: 1, name: "Linie EG", medium: "TP", devices: 8 });
  assert.deepEqual(p.gas["1/0/2"].senders, ["1.1.10"]);
  assert.deepEqual(p.gas["0/0/1"].links, ["1.1.10", "1.2.10"]);
  assert.equal(p.gas["6/0/2"].dpt, null);
  assert.deepEqual(p.devices["1.1.20"].links.find((l) => l.ga === "3/0/2"), { ga: "3/0/2", text: "Sollwert", send: false });
  assert.deepEqual(p.devices["1.1.0"].links, []);
});
