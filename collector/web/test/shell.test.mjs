import assert from 'node:assert/strict';
import { test } from 'node:test';
import { esc, fAge, fD, fNum, fT, gaToStr, lineOf, median, tg } from '../src/shell/format.js';
import { basedUrl, basedWs } from '../src/shell/base.js';

test('esc makes outside text safe for markup and attributes', () => {
  assert.equal(esc(`<img src=x onerror="a('b')">&`), '&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;');
  assert.equal(esc(null), '');
  assert.equal(esc(undefined), '');
  assert.equal(esc(0), '0');
});

test('durations, times and numbers (German copy)', () => {
  const ages = [[-5, '0 s'], [89_400, '89 s'], [90_000, '2 Min.'], [89 * 60_000, '89 Min.'],
    [90 * 60_000, '1,5 Std.'], [11 * 3_600_000, '11 Std.'], [48 * 3_600_000, '2 Tage'], [60 * 3_600_000, '3 Tage']];
  for (const [ms, want] of ages) assert.equal(fAge(ms), want, String(ms));
  const t0 = new Date(2024, 2, 31, 1, 2, 3).getTime(); // the night the clocks change
  assert.equal(fT(t0), '31.03. 01:02:03');
  assert.equal(fT(t0, false), '01:02:03');
  assert.equal(fD(t0 + 3_600_000), '31.03.2024 03:02');
  // de-AT groups thousands with a no-break space.
  assert.equal(fNum(1234.5678), '1\u00a0234,57');
  assert.equal(fNum(1234.5678, 0), '1\u00a0235');
  assert.equal(tg(1), '1 Telegramm');
  assert.equal(tg(12000), '12\u00a0000 Telegramme');
});

test('addresses and the median', () => {
  assert.equal(gaToStr(0xffff), '31/7/255');
  assert.equal(gaToStr((1 << 11) | (2 << 8) | 3), '1/2/3');
  assert.equal(lineOf('1.2.3'), '1.2');
  assert.equal(median([]), 0);
  assert.equal(median([5, 1, 3]), 3);
  assert.equal(median([4, 1, 3, 2]), 3);
});

test('base path: root paths and live sockets move under the base, nothing else', () => {
  const cases = [['/api/status', '/p/a1/api/status'], ['http://x/api/status', 'http://x/api/status'],
    ['api/status', 'api/status']];
  for (const [url, want] of cases) assert.equal(basedUrl('/p/a1', url), want);
  const req = {};
  assert.equal(basedUrl('/p/a1', req), req);
  assert.equal(basedWs('/i/x/p/a1', 'ws://h:1/api/live?x=/api'), 'ws://h:1/i/x/p/a1/api/live?x=/api');
  assert.equal(basedWs('/p/a1', 'wss://h/api/live'), 'wss://h/p/a1/api/live');
  assert.equal(basedWs('/p/a1', 'http://h/api/live'), 'http://h/api/live');
});

test('a second meaning of a German text is named after "#"; "#{hex}" is a text of its own', async () => {
  const { t } = await import('../src/shell/t.js');
  assert.equal(t('Weiter#Tour'), 'Weiter');
  assert.equal(t('Start#Navigation'), 'Start');
  assert.equal(t('RGB: #{hex}', { hex: 'ff8000' }), 'RGB: #ff8000');
  assert.equal(t('Nr. #1'), 'Nr. #1');
});
