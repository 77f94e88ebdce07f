import assert from 'node:assert/strict';
import { test } from 'node:test';
import { abortTarget, addLink, baseOf, linkHref, mayDelete, plantHref, plantLine } from '../src/plants/plants.js';

test('plant addresses and lines', () => {
  assert.deepEqual([plantHref(''), plantHref('/p/a1'), plantHref('/p/a1', '/ingress/x')], ['/', '/p/a1/', '/ingress/x/p/a1/']);
  assert.deepEqual([baseOf('main'), baseOf(''), baseOf('a18f')], ['', '', '/p/a18f']);
  const lines = [[{ state: 'connected', host: '10.0.0.5' }, 'zeichnet auf · 10.0.0.5'], [{ state: 'connected', host: '' }, 'zeichnet auf'],
    [{ state: 'retrying', host: '10.0.0.5' }, 'nicht verbunden · 10.0.0.5'], [{ state: 'idle', host: '' }, 'keine Schnittstelle']];
  for (const [p, want] of lines) assert.equal(plantLine(p), want);
});

test('collector links', () => {
  const cases = [['10.8.0.12:8780', 'http://10.8.0.12:8780/'], [' http://h:1/ ', 'http://h:1/'], ['https://x.lan', 'https://x.lan/'], ['', '']];
  for (const [u, want] of cases) assert.equal(linkHref(u), want, u);
  assert.deepEqual(addLink([], '', ' 10.8.0.12:8780 '), [{ name: '10.8.0.12:8780', url: '10.8.0.12:8780' }]);
  assert.deepEqual(addLink([{ name: 'a', url: 'b' }], ' Huber ', 'h:1'), [{ name: 'a', url: 'b' }, { name: 'Huber', url: 'h:1' }]);
  assert.equal(addLink([], 'Huber', '  '), null);
});

test('aborting a new plant', () => {
  const mem = { id: 'a2', base: '/p/a1', name: 'Haus' };
  assert.deepEqual([abortTarget(mem, 'a2'), abortTarget(mem, 'a3'), abortTarget(null, 'a2'), abortTarget({ id: 'a2' }, 'a2')],
    ['/p/a1', '', '', '']);
  assert.deepEqual([mayDelete({ db: { count: 0 } }), mayDelete({ db: { count: 3 } }), mayDelete({}), mayDelete(null)], [true, false, true, true]);
});
