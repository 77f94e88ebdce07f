import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  emptyProject, fileKind, fSize, loopbackHost, phoneOrTablet, portOf, settingsTabs, sortFound, step3Done, tabOrFirst,
  updateLine,
} from '../src/onb/pure.js';

test('files go where their name (any case) or their picker sends them', () => {
  const cases = [
    ['Anlage – Busvane 2025-03-01.bva', undefined, 'bva'], ['OLD.BVA', 'csv', 'bva'], ['Haus.KnxProj', undefined, 'proj'],
    ['projekt.zip', 'proj', 'proj'], ['aufnahme.csv', 'proj', 'csv'], ['Aufnahme.CSV', undefined, 'csv'],
    ['log.txt', 'csv', 'csv'], ['notes.txt', undefined, null], ['', undefined, null], [undefined, undefined, null],
  ];
  for (const [name, hint, want] of cases) assert.equal(fileKind(name, hint), want, `${name} ${hint}`);
});

test('sizes in KB (at least 1) up to 1 MiB, above in MB with one decimal', () => {
  const cases = [[0, '1 KB'], [400, '1 KB'], [1536, '2 KB'], [1048576, '1\u00a0024 KB'], [1048577, '1,0 MB'],
    [5 * 1048576 + 524288, '5,5 MB'], [1.95e9, '1\u00a0859,7 MB']];
  for (const [b, want] of cases) assert.equal(fSize(b), want, String(b));
});

test('an empty, zero or unusable port means 3671', () => {
  for (const [v, want] of [['', 3671], [' ', 3671], ['0', 3671], [0, 3671], [undefined, 3671], ['abc', 3671],
    ['70000', 3671], ['-1', 3671], ['3.5', 3671], [' 3672 ', 3672], [3671, 3671], ['1', 1]]) {
    assert.equal(portOf(v), want, JSON.stringify(v));
  }
});

test('settings tabs follow where the page runs', () => {
  const ids = (o) => settingsTabs(o).map(([id]) => id);
  assert.deepEqual(ids({ col: false, app: false, loopback: true }), ['anlage', 'verbindung', 'allgemein']);
  assert.deepEqual(ids({ col: true, app: false, loopback: true }), ['anlage', 'verbindung', 'daten', 'dauer', 'allgemein']);
  // a LAN address, even of the collector's own machine, and the phone app have no permanent-recording tab
  assert.deepEqual(ids({ col: true, app: false, loopback: false }), ['anlage', 'verbindung', 'daten', 'allgemein']);
  assert.deepEqual(ids({ col: true, app: true, loopback: true }), ['anlage', 'verbindung', 'daten', 'allgemein']);
  const lan = settingsTabs({ col: true, app: false, loopback: false });
  assert.equal(tabOrFirst('dauer', lan), 'anlage');
  assert.equal(tabOrFirst('daten', lan), 'daten');
  for (const [h, want] of [['localhost', true], ['127.0.0.1', true], ['127.1.2.3', true], ['[::1]', true],
    ['10.77.0.1', false], ['localhost.example', false], ['busvane.local', false]]) assert.equal(loopbackHost(h), want, h);
});

test('phones and tablets, also an iPad that calls itself a Mac', () => {
  const cases = [
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 5, true],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8)', 5, true],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 5, true],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 0, false],
    ['Mozilla/5.0 (X11; Linux x86_64)', 10, false],
  ];
  for (const [ua, touch, want] of cases) assert.equal(phoneOrTablet(ua, touch), want, ua);
});

test('found devices: interfaces first, otherwise in the order found', () => {
  const d = (host, tunnelling, routing) => ({ host, tunnelling, routing });
  const got = sortFound([d('a', false, false), d('b', false, true), d('c', false, false), d('d', true, false)]).map((x) => x.host);
  assert.deepEqual(got, ['b', 'd', 'a', 'c']);
  assert.deepEqual(sortFound(undefined), []);
});

test('the update line of the desktop program', () => {
  const time = (ms) => `@${ms}`;
  const cases = [
    [null, ''], [{ checking: true, lastCheck: 5 }, 'Suche läuft …'], [{ result: 'current' }, 'Noch nicht gesucht'],
    [{ lastCheck: 7, result: 'current' }, 'Aktuell · zuletzt gesucht @7'],
    [{ lastCheck: 7, result: 'available:0.2.0' }, 'Version 0.2.0 verfügbar · gesucht @7'],
    [{ lastCheck: 7, result: 'error: offline' }, 'Suche fehlgeschlagen · @7'],
  ];
  for (const [info, want] of cases) assert.equal(updateLine(info, time), want, JSON.stringify(info));
});

test('step 3: CSV telegrams, a connection to the entered host, or without collector an entered host', () => {
  const cases = [
    [{ tel: [{}], host: '', col: true, connectedTo: false }, true],
    [{ tel: null, host: '10.0.0.5', col: true, connectedTo: false }, false],
    [{ tel: [], host: '10.0.0.5', col: true, connectedTo: true }, true],
    [{ tel: null, host: '10.0.0.5', col: false, connectedTo: false }, true],
    [{ tel: null, host: '', col: false, connectedTo: false }, false],
  ];
  for (const [arg, want] of cases) assert.equal(step3Done(arg), want, JSON.stringify(arg));
  assert.deepEqual(emptyProject('Haus', 5), {
    name: 'Haus', source: 'none', file: '', importedAt: 5, etsVer: '–', gas: {}, devices: {}, lines: {}, unassigned: 0,
  });
});
