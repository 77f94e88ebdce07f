import assert from 'node:assert/strict';
import { test } from 'node:test';
import { applyFilter, filterSuggestions, tokenFrom, windowOf } from '../src/table/filter.js';
import { statsSteps } from '../src/analysis/stats.js';
import { initialFilter } from '../src/shell/state.js';

const PROJECT = {
  gas: {
    '1/2/3': { name: 'Licht Küche', path: 'Beleuchtung › EG' },
    '2/2/1': { name: 'Jalousie', path: 'Beschattung' },
    '9/9/9': { name: 'Licht Bad', path: 'Beleuchtung' },
  },
  devices: {
    '1.1.1': { name: 'Taster Licht', room: 'Küche', product: 'Taster' },
    '1.2.5': { name: 'Aktor', room: 'Keller', product: 'Schaltaktor' },
  },
};
// [sender, destination, type]
const ROWS = [
  ['1.1.1', '1/2/3', 'W'], ['1.1.20', '1/2/10', 'W'], ['1.10.1', '1/20/1', 'W'], ['1.2.5', '1/3/1', 'W'],
  ['1.1.20', '2/2/1', 'R'], ['1.2.5', '10/2/300', 'A'], ['1.10.1', '1/2/3', 'W'], ['1.2.5', '2/2/1', 'W'],
].map(([s, d, a], i) => ({ t: 1000 * i, s, d, a, raw: a === 'R' ? '' : '01', sm: null }));

// The statistics pass runs in steps in the page; here it runs through at once.
const statsOf = (rows) => { const it = statsSteps(rows, rows.length); let r; do r = it.next(); while (!r.done); return r.value; };
const analysed = (rows, gaps = []) => ({ ...statsOf(rows), gaps });
const kept = (R, tokens, more = {}) => [...applyFilter(R, { ...initialFilter(), tokens, ...more }, PROJECT)];

test('token grammar and the rows each token keeps', () => {
  const R = analysed(ROWS);
  const cases = [
    ['-1/2', { k: 'ga', v: '1/2', neg: true }, [7, 5, 4, 3, 2]], // 1/20/1 stays
    ['!1.1', { k: 'pa', v: '1.1', neg: true }, [7, 6, 5, 3, 2]], // 1.10.1 stays
    ['1.1.', { k: 'tx', v: '1.1.', neg: false }, []],
    ['10/2/300', { k: 'ga', v: '10/2/300', neg: false }, [5]],
    ['123/1', { k: 'tx', v: '123/1', neg: false }, []],
    ['1/', { k: 'ga', v: '1', neg: false }, [6, 3, 2, 1, 0]],
    [' 1/2/3/ ', { k: 'ga', v: '1/2/3', neg: false }, [6, 0]],
    ['--1/2', { k: 'tx', v: '-1/2', neg: true }, [7, 6, 5, 4, 3, 2, 1, 0]],
    ['-Licht', { k: 'tx', v: 'Licht', neg: true }, [7, 5, 4, 3, 2, 1]], // by name (1/2/3) and device (1.1.1)
    ['1.1.20', { k: 'pa', v: '1.1.20', neg: false }, [4, 1]],
  ];
  for (const [text, tok, rows] of cases) {
    assert.deepEqual(tokenFrom(text), tok, text);
    assert.deepEqual(kept(R, [tok]), rows, text);
  }
  assert.equal(tokenFrom(' - '), null);
  assert.equal(tokenFrom(''), null);
  // two including tokens keep either; types and changes narrow further
  assert.deepEqual(kept(R, [tokenFrom('2/2/1'), tokenFrom('1.10.1')]), [7, 6, 4, 2]);
  assert.deepEqual(kept(R, [], { types: { W: false, R: true, A: true } }), [5, 4]);
});

test('gap rows: under the telegram after them, open gap on top only when the window reaches the end', () => {
  const rows = Array.from({ length: 5 }, (_, i) => ({ t: 60_000 * i, s: '1.1.1', d: i === 2 ? '1/1/2' : '1/1/1', a: 'W', raw: '01', sm: null }));
  const gap = (idx, open = false) => ({ idx, open, from: 0, to: 0 });
  const cases = [
    ['before the newest', [gap(4)], [], {}, [4, -1, 3, 2, 1, 0]],
    ['open gap on top', [gap(5, true)], [], {}, [-1, 4, 3, 2, 1, 0]],
    ['open gap, window short of the end', [gap(5, true)], [], { around: { t: 60_000, w: 60_000 } }, [2, 1, 0]],
    ['two gaps, nothing kept between', [gap(2), gap(3)], ['-1/1/2'], {}, [4, 3, -2, 1, 0]],
    ['trailing gap removed', [gap(1)], ['-1.1.1'], {}, []],
    ['trailing gap after the kept rows', [gap(1)], ['1/1/2'], {}, [2]],
    ['nothing left', [gap(5, true)], ['-1/1'], {}, []],
    ['gap at the window\'s lower end', [gap(3)], [], { around: { t: 240_000, w: 60_000 } }, [4, 3]],
  ];
  for (const [what, gaps, toks, more, want] of cases) {
    assert.deepEqual(kept(analysed(rows, gaps), toks.map(tokenFrom), more), want, what);
  }
});

test('index windows: context of the first telegram starts at it; ranges count back from the last', () => {
  const rows = Array.from({ length: 10 }, (_, i) => ({ t: 1_800_000 * i, s: '1.1.1', d: '1/1/1', a: 'W', raw: '01', sm: null }));
  const R = analysed(rows);
  const f = (more) => windowOf(R, { ...initialFilter(), ...more });
  assert.deepEqual(f({ around: { t: 0, w: 60_000 } }), { lo: 0, hi: 1 });
  assert.deepEqual(f({ around: { t: 3_600_000, w: 1_800_000 } }), { lo: 1, hi: 4 });
  assert.deepEqual(f({ range: '1h' }), { lo: 7, hi: 10 });
  assert.deepEqual(f({ range: '6h' }), { lo: 0, hi: 10 });
});

test('suggestions: groups, order, exact groups and free text; outside text stays text', () => {
  const R = analysed(ROWS);
  const ctx = { project: { ...PROJECT, devices: { ...PROJECT.devices, '1.1.30': { name: '<img src=x>', room: 'Flur' } } }, gaStat: R.gaStat, paStat: R.paStat };
  const labels = (q, neg = false) => filterSuggestions(q, neg, ctx).map((it) => [it.grp, it.label, it.hint, it.tok.v]);
  assert.deepEqual(labels('1/2'), [
    ['Gruppenadressen', 'Licht Küche', '2 Telegramme', '1/2/3'],
    ['Gruppenadressen', 'nicht im ETS-Projekt', '1 Telegramm', '1/2/10'],
    ['Gruppenadressen', 'nicht im ETS-Projekt', '1 Telegramm', '1/20/1'],
    ['Gruppenadressen', 'ganze Mittelgruppe 1/2', 'alle darin', '1/2'],
  ]);
  assert.deepEqual(labels('9/').map((x) => x[1]), ['Licht Bad', 'ganze Hauptgruppe 9']);
  // a prefix: 1.10.1 begins with "1.1" too; most telegrams first
  assert.deepEqual(labels('1.1', true).map((x) => [x[1], x[2], x[3]]), [
    ['ohne nicht im ETS-Projekt', '2 Telegramme', '1.1.20'], ['ohne nicht im ETS-Projekt', '2 Telegramme', '1.10.1'],
    ['ohne Taster Licht', '1 Telegramm', '1.1.1'], ['ohne <img src=x>', 'kein Telegramm', '1.1.30'],
  ]);
  const licht = filterSuggestions('licht', false, ctx);
  assert.deepEqual(licht.map((it) => it.tok.v), ['1/2/3', '9/9/9', '1.1.1', 'licht']);
  assert.equal(licht.at(-1).grp, 'Freitext');
  assert.equal(licht[1].hint, 'kein Telegramm');
  assert.deepEqual(filterSuggestions('', false, ctx), []);
});
