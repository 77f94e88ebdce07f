import assert from 'node:assert/strict';
import { test } from 'node:test';
import { readFileSync } from 'node:fs';
import { makeTracker, recentChanges, tickRows, WALK_MAX } from '../src/phone/changes.js';
import { statsSteps } from '../src/analysis/stats.js';
import { cardPlace, TOUR } from '../src/tour/index.js';
import { FAQ, FIRST_STEPS, HELP } from '../src/help/texts.js';

const statsOf = (rows, n = rows.length) => {
  const it = statsSteps(rows, n);
  let r;
  do r = it.next(); while (!r.done);
  return r.value;
};
const row = (t, d, a = 'W', raw = '01', s = '1.1.1') => ({ t, s, d, a, raw: a === 'R' ? '' : raw, sm: null });
const dests = (tel, idx) => idx.map((i) => tel[i].d);

// The same rows seen three ways: all analysed, none analysed (a fresh live tail), half and half.
function views(tel) {
  const half = Math.floor(tel.length / 2);
  return [['analysed', statsOf(tel)], ['tail only', null], ['half and half', statsOf(tel, half)]];
}

test('a ticker token covers its address or everything below it, and the sender', () => {
  const tel = ['1/2/3', '12/2/3', '1/20/3', '1/2/30', '2/1/1', '1/2/3'].map((d, i) => row(i * 1000, d, 'W', '01', `1.1.${i}`));
  const cases = [
    [{ k: 'ga', v: '1' }, ['1/2/3', '1/2/30', '1/20/3', '1/2/3']],
    [{ k: 'ga', v: '1/2' }, ['1/2/3', '1/2/30', '1/2/3']],
    [{ k: 'ga', v: '1/2/3' }, ['1/2/3', '1/2/3']],
    [{ k: 'ga', v: '12' }, ['12/2/3']],
    [{ k: 'pa', v: '1.1.4' }, ['2/1/1']],
    [null, ['1/2/3', '2/1/1', '1/2/30', '1/20/3', '12/2/3', '1/2/3']],
  ];
  for (const [how, R] of views(tel)) {
    for (const [tok, want] of cases) {
      assert.deepEqual(dests(tel, tickRows(tel, R, makeTracker(), { tok, changes: false })), want, `${how} ${JSON.stringify(tok)}`);
    }
  }
});

test('"Nur Änderungen" keeps value changes only, across the end of the analysed rows', () => {
  // 1/1/1: 01 01 00 00 01, a read between; 1/1/2: 05 05
  const tel = [row(0, '1/1/1', 'W', '01'), row(1, '1/1/1', 'W', '01'), row(2, '1/1/2', 'W', '05'), row(3, '1/1/1', 'R'),
    row(4, '1/1/1', 'W', '00'), row(5, '1/1/2', 'W', '05'), row(6, '1/1/1', 'A', '00'), row(7, '1/1/1', 'W', '01')];
  const want = [7, 4, 2, 0];
  for (const [how, R] of [...views(tel), ['all but the last', statsOf(tel, 7)], ['all but two', statsOf(tel, 6)]]) {
    assert.deepEqual(tickRows(tel, R, makeTracker(), { tok: null, changes: true }), want, how);
    assert.deepEqual(tickRows(tel, R, makeTracker(), { tok: { k: 'ga', v: '1/1/2' }, changes: true }), [2], how);
  }
  assert.equal(tickRows(tel, null, makeTracker(), { tok: null, changes: false }, 3).length, 3);
});

test('latest value changes: one card per address, newest first, within five minutes', () => {
  const MIN = 60_000;
  const base = 10 * 60 * MIN;
  const tel = [
    row(base - 6 * MIN, '1/1/9', 'W', '01'), // before the window
    row(base - 4 * MIN, '1/1/1', 'W', '01'),
    row(base - 3 * MIN, '1/1/2', 'W', '01'),
    row(base - 2 * MIN, '1/1/1', 'W', '00'), // the newer change of 1/1/1 wins
    row(base - 1 * MIN, '1/1/2', 'W', '01'), // unchanged
    row(base - 30_000, '1/1/3', 'R'), // a read
    row(base, '1/1/4', 'W', '07'),
  ];
  for (const [how, R] of views(tel)) {
    assert.deepEqual(dests(tel, recentChanges(tel, R, makeTracker())), ['1/1/4', '1/1/1', '1/1/2'], how);
    assert.deepEqual(recentChanges(tel, R, makeTracker()).slice(0, 2), [6, 3], how);
  }
  const many = Array.from({ length: 30 }, (_, i) => row(base + i, `2/0/${i}`));
  assert.equal(recentChanges(many, null, makeTracker()).length, 12);
  assert.deepEqual(recentChanges([], null, makeTracker(), { now: base }), []);
});

test('a rare address or sender deep in the recording is found through an index, past any walk bound', () => {
  const n = WALK_MAX + 50_000;
  const tel = new Array(n);
  for (let i = 0; i < n; i++) tel[i] = { t: i, s: '1.1.1', d: `2/${i % 7}/${i % 50}`, a: 'W', raw: i % 3 ? '01' : '00', sm: null };
  tel[3] = { ...tel[3], d: '1/2/3' };
  tel[5] = { ...tel[5], s: '1.1.77' };
  tel[n - 1] = { ...tel[n - 1], d: '12/2/3' };
  assert.ok(n - 3 > WALK_MAX);
  const R = statsOf(tel);
  assert.deepEqual(tickRows(tel, R, makeTracker(), { tok: { k: 'ga', v: '1' }, changes: false }), [3]);
  assert.deepEqual(tickRows(tel, R, makeTracker(), { tok: { k: 'ga', v: '1' }, changes: true }), [3]);
  assert.equal(tickRows(tel, R, makeTracker(), { tok: { k: 'ga', v: '2' }, changes: false }).length, 150);
  assert.deepEqual(tickRows(tel, R, makeTracker(), { tok: { k: 'pa', v: '1.1.77' }, changes: false }), [5]);
  assert.deepEqual(tickRows(tel, R, makeTracker(), { tok: { k: 'pa', v: '9.9.9' }, changes: false }), []);
});

test('the tour card goes below, above or beside its element and stays in the window', () => {
  const W = 1000;
  const H = 800;
  const cases = [
    ['below', { left: 100, right: 300, top: 100, bottom: 200 }, { x: 100, y: 216 }],
    ['above', { left: 100, right: 300, top: 600, bottom: 700 }, { x: 100, y: 384 }],
    ['beside, right', { left: 100, right: 300, top: 50, bottom: 750 }, { x: 316, y: 50 }],
    ['beside, left', { left: 700, right: 900, top: 50, bottom: 750 }, { x: 384, y: 50 }],
    ['clamped', { left: 950, right: 990, top: 100, bottom: 120 }, { x: 688, y: 136 }],
  ];
  for (const [what, r, want] of cases) assert.deepEqual(cardPlace(r, 300, 200, W, H), want, what);
  assert.equal(TOUR.length, 8);
  assert.equal(TOUR[6][2], 'Einstellungen');
  assert.ok(TOUR.every(([, , title, text]) => title && text.length > 40));
});

const LANGS = ['en', 'nl', 'fr', 'it', 'es'];
const dicts = Object.fromEntries(LANGS.map((l) => [l, JSON.parse(readFileSync(new URL(`../i18n/${l}.json`, import.meta.url)))]));
// German words that give a text away; none of them belongs in another copy.
const GERMAN = /[äöüß]|\b(und|oder|nicht|wird|Anlage|Aufzeichnung|Gerät|Schnittstelle|Einstellungen|bitte|keine|Lücken?|Rechner|Kennwort|Telegramme)\b/i;

test('help, tour and phone texts are translated in every copy, with no German left', () => {
  const texts = [...Object.values(HELP).flat(), ...FAQ.flat(), ...FIRST_STEPS, ...TOUR.flatMap(([, , a, b]) => [a, b])];
  assert.ok(texts.length > 50);
  for (const l of LANGS) {
    for (const de of texts) {
      const tr = dicts[l][de];
      assert.ok(tr, `${l}: ${de.slice(0, 40)}`);
      assert.notEqual(tr, de, `${l} left German: ${de.slice(0, 40)}`);
      // markup survives translation
      assert.equal((tr.match(/<b>/g) ?? []).length, (de.match(/<b>/g) ?? []).length, `${l}: <b> in ${de.slice(0, 40)}`);
      assert.equal((tr.match(/<br>/g) ?? []).length, (de.match(/<br>/g) ?? []).length, `${l}: <br> in ${de.slice(0, 40)}`);
    }
    // Spanish writes "ü" too (antigüedad)
    const plain = (v) => (l === 'es' ? v.replace(/ü/g, 'u') : v).replace(/\bdie\b/g, '');
    const left = Object.values(dicts[l]).filter((v) => GERMAN.test(plain(v)) && !(l === 'nl' && /\b(die|Alle|Nacht)\b/.test(v)));
    assert.deepEqual(left, [], `${l}: German left`);
  }
  const srv = JSON.parse(readFileSync(new URL('../i18n/srv.json', import.meta.url)));
  for (const e of srv) for (const l of LANGS) assert.ok(!GERMAN.test(e[l].replace(/\bdie\b/g, '').replace(/ü/g, l === 'es' ? 'u' : 'ü')), `srv ${l}: ${e[l]}`);
});
