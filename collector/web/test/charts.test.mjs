import assert from 'node:assert/strict';
import { test } from 'node:test';
import { areaChart, devBar, gapZones, niceMax, seriesData, spark } from '../src/charts/kit.js';
import { countSince, idxAt } from '../src/charts/time.js';

const H = 3_600_000;

test('axis maximum is the next nice number', () => {
  for (const [v, want] of [[7, 10], [2.2, 2.5], [1, 1], [101, 200], [1000, 1000], [0.3, 0.5], [4999, 5000]]) {
    assert.equal(niceMax(v), want, String(v));
  }
});

test('bucket length follows the span, and every telegram lands in its bucket', () => {
  const t0 = Date.UTC(2026, 2, 2, 6);
  for (const [span, bucket] of [[12 * H, 600_000], [12 * H + 1, H], [2 * H, 60_000], [2 * H + 1, 600_000],
    [20 * 60_000, 10_000], [20 * 60_000 + 1, 60_000], [0, 10_000]]) {
    const s = seriesData([t0, t0 + span], [0, 1], [0, 0]);
    assert.equal(s.bucket, bucket, String(span));
    assert.equal(s.b0, Math.floor(t0 / bucket) * bucket);
    assert.equal(s.c.reduce((a, b) => a + b, 0), 2);
    assert.equal(s.c.length, Math.max(1, Math.ceil((t0 + span - s.b0 + 1) / bucket)));
  }
  // distinct destinations and senders per bucket (10 s buckets)
  const s = seriesData([0, 1000, 2000, 11_000, 12_000], [0, 0, 1, 2, 2], [5, 6, 5, 5, 5]);
  assert.deepEqual([s.c, s.ga, s.pa], [[3, 2], [2, 1], [2, 1]]);
});

test('area chart: one bucket stands at the left padding; grid labels up to the nice maximum', () => {
  const one = areaChart([5], 0, 10_000, 170, 400);
  assert.match(one, /<circle class="last" cx="40.0"/);
  const two = areaChart([0, 7], 0, 10_000, 170, 400);
  assert.match(two, /<circle class="last" cx="392.0" cy="51.4"/); // 400 − 8 right padding; 7 of 10
  assert.deepEqual([...two.matchAll(/text-anchor="end">([^<]*)</g)].map((m) => m[1]), ['0', '3', '7', '10']);
  assert.match(two, /data-chart="ch\d+"/);
});

test('gap zones: too narrow ones are skipped, the label needs more than 46 px; texts are escaped', () => {
  const xt = (t) => t; // one px per ms
  const gaps = [
    { from: 100, to: 101, reason: 'a' },
    { from: 200, to: 240, reason: '<i>x</i>' },
    { from: 300, to: 350, reason: 'b' },
    { from: -50, to: 20, reason: 'c' },
  ];
  const out = gapZones(xt, 10, 150, 0, 1000, gaps);
  assert.equal((out.match(/class="gapzone"/g) ?? []).length, 3);
  assert.equal((out.match(/>Lücke</g) ?? []).length, 1);
  assert.match(out, /&lt;i&gt;x&lt;\/i&gt;/);
  assert.doesNotMatch(out, /<i>x/);
  assert.match(out, /x="0.0" y="10" width="20.0"/); // clipped at xmin
});

test('sparkline and grade bar', () => {
  assert.equal(spark([3]), '');
  assert.match(spark([1, 5]), /M0.0,31.0L200.0,3.0/);
  assert.match(devBar({ sicher: 0, wahrscheinlich: 0, hinweis: 0 }), /class="sp"/);
  assert.match(devBar({ sicher: 2, wahrscheinlich: 0, hinweis: 1 }), /<i class="crit" style="flex:2"><\/i><i class="info" style="flex:1">/);
});

test('time windows by binary search', () => {
  const rows = [10, 20, 20, 30].map((t) => ({ t }));
  for (const [t, i] of [[0, 0], [10, 0], [11, 1], [20, 1], [30, 3], [31, 4]]) assert.equal(idxAt(t, rows), i, String(t));
  assert.equal(countSince(20, rows), 3);
});
