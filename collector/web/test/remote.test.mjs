import assert from 'node:assert/strict';
import { test } from 'node:test';
import { rciUpdHtml } from '../src/plants/remote.js';

const text = (html) => html.replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ').trim();

test('the customer collector\'s version section', () => {
  const R = (state, extra = {}) => ({ upd: { state, auto: false }, updRetry: true, updBusy: false, ...extra });
  const cases = [
    [R({ current: '0.1.44', supported: false }), 'Kunden-Collector 0.1.44 – wird über die App, Docker oder Home Assistant aktualisiert.'],
    [R({ current: '0.1.44', supported: true, busy: true, checked: 1 }), 'Wird aktualisiert …'],
    [R({ current: '0.1.44', supported: true, checked: 0, available: null }), 'Kunden-Collector 0.1.44 · prüfe auf Updates …'],
    [R({ current: '0.1.44', supported: true, checked: 1, available: '0.1.45' }), 'Kunden-Collector 0.1.44 · Update auf 0.1.45 verfügbar Jetzt aktualisieren'],
    [R({ current: '0.1.44', supported: true, checked: 1, available: null, error: 'Zeitüberschreitung' }), 'Kunden-Collector 0.1.44 · aktuell'],
  ];
  for (const [r, want] of cases) assert.ok(text(rciUpdHtml(r)).startsWith(`Version beim Kunden ${want}`), text(rciUpdHtml(r)));
  assert.match(text(rciUpdHtml(cases[4][0])), /Zeitüberschreitung/);
  assert.equal(rciUpdHtml({ upd: null }), '');
  assert.equal(rciUpdHtml({ upd: { error: 'x' } }), '');
  assert.match(rciUpdHtml(R({ current: '1', checked: 1 }, { upd: { state: { current: '1', checked: 1 }, auto: true } })), /data-rciauto="1" checked/);
});
