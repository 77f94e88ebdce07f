import assert from 'node:assert/strict';
import { test } from 'node:test';
import { scrollFor, spacerHeight, visibleSlice } from '../src/table/vlist.js';

test('small lists: plain geometry with eight rows of margin', () => {
  assert.equal(spacerHeight(100, 34), 3400);
  assert.deepEqual(visibleSlice(0, 340, 100, 34), { first: 0, last: 18, top: 0 });
  assert.deepEqual(visibleSlice(3400 - 340, 340, 100, 34), { first: 82, last: 100, top: 82 * 34 });
  assert.deepEqual(visibleSlice(0, 0, 100, 44), { first: 0, last: 22, top: 0 }); // 600 px before layout
  assert.equal(scrollFor(50, 100, 34, 340, true), 50 * 34 - 170);
  assert.equal(scrollFor(2, 100, 34, 340, true), 0);
});

test('a million rows: the capped spacer still reaches every row, and a centred row is painted', () => {
  const rows = 1_000_000;
  for (const rh of [34, 44]) {
    const spacer = spacerHeight(rows, rh);
    assert.equal(spacer, 8_000_000);
    const end = visibleSlice(spacer - 600, 600, rows, rh);
    assert.equal(end.last, rows);
    assert.ok(Math.abs(end.top + (end.last - end.first) * rh - spacer) < 1e-6); // block ends with the spacer
    assert.ok(end.last - end.first <= Math.ceil(600 / rh) + 17);
    for (const pos of [0, 1, 123_457, 500_000, 999_999]) {
      const st = scrollFor(pos, rows, rh, 600, true);
      const s = visibleSlice(st, 600, rows, rh);
      const y = s.top + (pos - s.first) * rh - st; // row position inside the view
      assert.ok(pos >= s.first && pos < s.last, `${pos} painted`);
      if (pos > 20 && pos < rows - 20) assert.ok(Math.abs(y - (300 - 0)) <= rh, `${pos} centred at ${y}`);
    }
  }
});
