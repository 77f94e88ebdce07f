import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createFeed } from '../src/client/feed.js';
import { HISTORY_CAP, PAGE, pageForward } from '../src/client/history.js';
import { keepRow, mapRow, rowsAbove } from '../src/client/rows.js';
import { analyseDelay } from '../src/client/throttle.js';
import { ownIn } from '../src/client/own.js';
import { devDone, reoccurred } from '../src/client/done.js';

const row = (id, over = {}) => ({
  id, t: 1e12 + id * 1000, s: '1.1.1', d: '1/2/3', a: 'W', raw: '', sm: 1, hop: 6, rep: false, g: true, ...over,
});

test('rows kept and mapped', () => {
  const cases = [ // [collector row, kept]
    [row(1), true], [row(2, { a: 'R' }), true], [row(3, { a: 'A' }), true], [row(4, { a: 'X' }), false],
    [row(5, { g: false, d: '1.1.9' }), false], [row(6, { g: 1 }), false], [null, false],
  ];
  for (const [r, kept] of cases) assert.equal(keepRow(r), kept, JSON.stringify(r));
  assert.deepEqual(mapRow(row(7, { raw: '0C1A', sm: null, hop: null, rep: 1, extra: 1 })),
    { id: 7, t: 1e12 + 7000, s: '1.1.1', d: '1/2/3', a: 'W', raw: '0c1a', sm: null, hop: null, rep: true });
  assert.deepEqual(mapRow({ id: 8, t: 1, s: 'a', d: 'b', a: 'R' }),
    { id: 8, t: 1, s: 'a', d: 'b', a: 'R', raw: '', sm: null, hop: null, rep: false });
  // Dropped rows still move the cursor; rows at or below it are skipped.
  const got = rowsAbove([row(3), row(4), row(5, { a: 'X' }), row(2)], 3);
  assert.deepEqual(got.rows.map((r) => r.id), [4]);
  assert.equal(got.top, 5);
});

test('re-analysis delay: twenty times the last analysis within 4 s and 120 s', () => {
  const cases = [[0, 4000], [50, 4000], [200, 4000], [250, 5000], [1000, 20000], [6000, 120000], [10000, 120000],
    [undefined, 4000]];
  for (const [last, want] of cases) assert.equal(analyseDelay(last), want, String(last));
});

test('own telegrams from the sent log', () => {
  const tel = { t: 100000, s: '1.1.250', d: '1/2/3' };
  const e = (dt, over = {}) => ({ t: tel.t + dt, ga: '1/2/3', tunnel_pa: '', ...over });
  const cases = [ // [sent log newest first, own]
    [[e(-3900)], true], [[e(3900)], true], [[e(-4000)], false], [[e(4000)], false],
    [[e(-100, { ga: '1/2/4' })], false], [[e(-100, { tunnel_pa: '1.1.250' })], true],
    [[e(-100, { tunnel_pa: '1.1.7' })], false],
    [[e(-61000), e(-100)], false], // the walk ends at the first entry a minute older
    [[e(-59000), e(-100)], true], [[], false], [undefined, false],
  ];
  for (const [sent, own] of cases) assert.equal(ownIn(sent, tel), own, JSON.stringify(sent));
});

test('done state of deviations from notes', () => {
  const d = { key: 'k', last: 5000 };
  const cases = [ // [note, done, reoccurred]
    [undefined, null, false], [{ note: 'x', at: 1 }, null, false], [{ st: null, at: 1 }, null, false],
    [{ st: 'fixed', at: 6000 }, 'fixed', false], [{ st: 'fixed', at: 4000 }, null, true],
    [{ st: 'fixed', at: 9000, stAt: 4000 }, null, true], [{ st: 'fixed', at: 1000, stAt: 5000 }, 'fixed', false],
    [{ st: 'ok', at: 1000 }, 'ok', false], [{ st: 'ign', at: 1000 }, 'ign', false],
  ];
  for (const [note, done, again] of cases) {
    const notes = note ? { k: note } : {};
    assert.equal(devDone(d, notes), done, JSON.stringify(note));
    assert.equal(reoccurred(d, notes), again, JSON.stringify(note));
  }
});

// A collector's store and history endpoint whose answers the test releases one at a time.
// `read` says when a request reads the store: when it arrives ("sent") or when it is answered.
function fakeCollector(read = 'sent') {
  const rows = [];
  const pending = [];
  const requests = [];
  const query = (q) => rows.filter((r) => r.id > (q.since_id ?? 0) && (q.from_ms == null || r.t >= q.from_ms))
    .slice(0, q.limit);
  return {
    rows, requests,
    store(n, over = () => ({})) {
      const batch = [];
      for (let k = 0; k < n; k++) {
        const id = (batch.at(-1)?.id ?? rows.at(-1)?.id ?? 0) + 1;
        batch.push(row(id, over(id)));
      }
      rows.push(...batch);
      return batch;
    },
    reset() { rows.length = 0; },
    get(q) {
      requests.push(q);
      const snap = read === 'sent' ? query(q) : null;
      return new Promise((resolve, reject) => pending.push({ resolve: () => resolve(snap ?? query(q)), reject }));
    },
    answer() { pending.shift().resolve(); },
    fail() { pending.shift().reject(new Error('down')); },
    get waiting() { return pending.length; },
  };
}

const settle = () => new Promise((r) => setImmediate(r));

function page(col) {
  const tel = [];
  const retries = [];
  const feed = createFeed({
    get: (q) => col.get(q),
    take: (rows, replace) => { if (replace) tel.length = 0; tel.push(...rows); },
    later: (fn) => retries.push(fn),
  });
  return { tel, feed, retries };
}

// Steps: open (socket opens: catch-up), live n (stored and delivered), lost n (stored, the socket
// lagged), lag (lag notice), answer / fail (the oldest request), retry (run scheduled retries),
// reset (the plant was reset), reload.
async function play(steps, read) {
  const col = fakeCollector(read);
  const p = page(col);
  for (const [op, n] of steps) {
    if (op === 'open') p.feed.catchUp();
    else if (op === 'live') p.feed.message(JSON.parse(JSON.stringify(col.store(n))));
    else if (op === 'lost') col.store(n);
    else if (op === 'xlive') p.feed.message(col.store(n, () => ({ a: 'X' })));
    else if (op === 'lag') p.feed.message({ lagged: true });
    else if (op === 'answer') col.answer();
    else if (op === 'fail') col.fail();
    else if (op === 'retry') for (const fn of p.retries.splice(0)) fn();
    else if (op === 'reset') col.reset();
    else if (op === 'reload') p.feed.reload(null);
    await settle();
  }
  return { col, ...p };
}

test('live merge: no gap and no duplicate whatever the order of batches and catch-ups', async () => {
  const cases = {
    'batches during the catch-up': [['lost', 5], ['open'], ['live', 2], ['live', 3], ['answer'], ['live', 1]],
    'lag notice, held batches, slow catch-up': [['open'], ['answer'], ['live', 2], ['lost', 4], ['lag'],
      ['live', 3], ['live', 2], ['answer'], ['live', 1]],
    'lag notice while a catch-up runs': [['open'], ['live', 1], ['lost', 3], ['lag'], ['live', 2], ['answer'],
      ['live', 2], ['answer'], ['live', 1]],
    'failed catch-up waits for its retry': [['lost', 4], ['open'], ['live', 2], ['fail'], ['live', 3], ['retry'],
      ['live', 1], ['answer'], ['live', 1]],
    'reopened socket': [['open'], ['answer'], ['live', 2], ['lost', 5], ['open'], ['live', 1], ['answer']],
    'other services move the cursor': [['open'], ['answer'], ['xlive', 3], ['live', 2], ['lost', 2], ['lag'],
      ['answer']],
  };
  for (const read of ['sent', 'answered']) {
    for (const [name, steps] of Object.entries(cases)) {
      const { col, tel, feed } = await play(steps, read);
      assert.equal(col.waiting, 0, name);
      assert.equal(feed.busy, false, name);
      assert.deepEqual(tel.map((r) => r.id), col.rows.filter(keepRow).map((r) => r.id), `${name} (${read})`);
      assert.equal(feed.top, col.rows.at(-1).id, name);
    }
  }
});

test('a reset plant is read anew; live batches during the reload follow it', async () => {
  const { col, tel } = await play([['open'], ['live', 5], ['answer'], ['reset'], ['lost', 2], ['reload'],
    ['live', 1], ['answer'], ['live', 1]]);
  assert.deepEqual(tel.map((r) => r.id), [1, 2, 3, 4]);
  assert.equal(col.rows.length, 4);
});

test('history pages forward by since_id and keeps the newest rows', async () => {
  const N = 2 * PAGE + 20;
  const rows = [];
  for (let id = 1; id <= N; id++) rows.push(row(id, id % 100 === 0 ? { a: 'X' } : {}));
  const requests = [];
  const get = async (q) => {
    requests.push(q);
    return rows.filter((r) => r.id > q.since_id && r.t >= q.from_ms).slice(0, q.limit);
  };
  const fromMs = rows[9].t;
  const kept = rows.slice(9).filter(keepRow).map((r) => r.id);
  for (const cap of [HISTORY_CAP, PAGE + 7, 1]) {
    requests.length = 0;
    const got = await pageForward(get, { fromMs, cap });
    // The newest rows, contiguous up to the last stored one.
    assert.deepEqual(got.rows.map((r) => r.id), kept.slice(-cap), String(cap));
    assert.equal(got.top, N);
    // Each page starts above the last row of the one before; the short page ends the walk.
    assert.deepEqual(requests.map((q) => q.since_id), [0, PAGE + 9, 2 * PAGE + 9]);
    assert.ok(requests.every((q) => q.limit === PAGE && q.from_ms === fromMs));
  }
});

test('start-up: which plant opens, which is taken over, which is forgotten', async () => {
  const { choosePlant, savedProject } = await import('../src/client/persist.js');
  const mine = { project: { name: 'P' }, tel: [row(1)], telSource: 'a.csv' };
  const marked = { ...mine, col: true };
  const demo = { project: { name: 'D', source: 'demo' }, tel: [] };
  const onColl = { name: 'C' };
  const cases = [ // [on, fromCollector, stored, opens, takeOver, drop]
    [false, null, null, null, false, false],
    [false, null, mine, 'P', false, false],
    [false, null, marked, 'P', false, false],
    [true, onColl, mine, 'C', false, false],
    [true, null, mine, 'P', true, false],
    [true, null, marked, null, false, true],
    [true, null, demo, null, false, false],
    [true, null, { project: null }, null, false, false],
  ];
  for (const [on, fromCollector, stored, opens, takeOver, drop] of cases) {
    const got = choosePlant({ on, fromCollector, stored });
    const what = JSON.stringify([on, fromCollector, stored]);
    assert.equal(got.plant?.project.name ?? null, opens, what);
    assert.equal(got.takeOver, takeOver, what);
    assert.equal(got.drop, drop, what);
  }
  assert.deepEqual(choosePlant({ on: true, fromCollector: onColl, stored: null }).plant,
    { project: onColl, tel: [], telSource: 'Collector' });
  // Saved without the parsed datapoint types; the open project keeps them.
  const p = { name: 'P', gas: { '1/2/3': { a: '1/2/3', dpt: '1.001', dptObj: { id: '1.001' } }, '1/2/4': { a: '1/2/4' } } };
  assert.deepEqual(savedProject(p).gas, { '1/2/3': { a: '1/2/3', dpt: '1.001' }, '1/2/4': { a: '1/2/4' } });
  assert.ok(p.gas['1/2/3'].dptObj);
});

test('saving waits 800 ms after the last change', async (t) => {
  const { persistSoon } = await import('../src/client/persist.js');
  const { COL, S } = await import('../src/shell/state.js');
  const puts = [];
  t.mock.method(globalThis, 'fetch', async (url, init) => { puts.push([url, init.method]); return { ok: true }; });
  t.mock.timers.enable({ apis: ['setTimeout'] });
  Object.assign(COL, { on: true });
  S.project = { name: 'P', source: 'ets' };
  try {
    persistSoon();
    t.mock.timers.tick(500);
    persistSoon(); // restarts the delay
    t.mock.timers.tick(799);
    assert.equal(puts.length, 0);
    t.mock.timers.tick(1);
    assert.deepEqual(puts, [['/api/project', 'PUT']]);
  } finally {
    S.project = null;
    COL.on = false;
  }
});
