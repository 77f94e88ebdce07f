import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { cpAgo, cpStateInfo, isIpv4, lanHosts, modeFor, onlyIface, qrTargets, rxSince, validHome } from '../src/col/cp.js';
import { qrDialogHtml, qrSvg } from '../src/qr/index.js';

const qrcode = createRequire(import.meta.url)('qrcode-generator');

test('addresses typed on the collector page', () => {
  const cases = [['192.168.1.50', true], [' 10.0.0.1 ', true], ['192.168.1.5x', false], ['1.2.3', false],
    ['1.2.3.4.5', false], ['1234.1.1.1', false], ['', false], ['host.lan', false]];
  for (const [h, want] of cases) assert.equal(isIpv4(h), want, h);
});

test('ages and the received count', () => {
  const now = 1_000_000_000;
  const cases = [[0, '–'], [now - 5_000, 'vor 5 s'], [now + 5_000, 'vor 0 s'], [now - 59_000, 'vor 59 s'],
    [now - 60_000, 'vor 1 min'], [now - 3_599_000, 'vor 60 min'], [now - 3_600_000, 'vor 1 h'],
    [now - 86_399_000, 'vor 24 h'], [now - 86_400_000 * 3.4, 'vor 3 Tagen']];
  for (const [ms, want] of cases) assert.equal(cpAgo(ms, now), want, String(now - ms));
  assert.deepEqual([rxSince(15, 10), rxSince(3, 10), rxSince(undefined, 4), rxSince(7, undefined)], [5, 0, 0, 7]);
});

test('the state light', () => {
  const cases = [
    [{ connection: { state: 'connected', host: '10.0.0.5', layer: 'busmon', mode: 'busmon', tunnel_pa: '1.1.250' } },
      { light: 'live', head: 'Zeichnet auf', sub: '10.0.0.5 · Busmonitor · 1.1.250' }],
    [{ connection: { state: 'connected', host: 'h', layer: 'routing', mode: 'routing' } }, { light: 'live', head: 'Zeichnet auf', sub: 'h · Routing' }],
    [{ connection: { state: 'connected', host: 'h', layer: 'linklayer', mode: 'tunnel' } }, { light: 'live', head: 'Zeichnet auf', sub: 'h · Tunneling' }],
    [{ connection: { state: 'connecting', host: 'h' } }, { light: 'warn', head: 'Verbindet …', sub: 'h' }],
    [{ connection: { state: 'retrying', message: 'Schnittstelle antwortet nicht' } },
      { light: 'crit', head: 'Keine Verbindung zur Schnittstelle', sub: 'Schnittstelle antwortet nicht' }],
    [{ connection: { state: 'error', message: '' } }, { light: 'crit', head: 'Keine Verbindung zur Schnittstelle', sub: 'Der Collector versucht es weiter.' }],
    [{ connection: { state: 'idle' }, iface: { host: '' } }, { light: 'mute', head: 'Noch keine KNX-Schnittstelle',
      sub: 'Unten die IP-Schnittstelle wählen – danach zeichnet dieser Rechner rund um die Uhr auf.' }],
    [{ connection: { state: 'idle' }, iface: { host: '10.0.0.5' } }, { light: 'mute', head: 'Nicht verbunden', sub: '10.0.0.5' }],
  ];
  for (const [st, want] of cases) assert.deepEqual(cpStateInfo(st), want, JSON.stringify(st));
});

test('found interfaces: the only usable one, routing-only picks routing', () => {
  const gw = { host: 'a', tunnelling: false, routing: false };
  const tun = { host: 'b', tunnelling: true, routing: false };
  const rt = { host: 'c', tunnelling: false, routing: true };
  assert.equal(onlyIface([gw, tun]), tun);
  assert.equal(onlyIface([tun, rt]), null);
  assert.equal(onlyIface([gw]), null);
  assert.deepEqual([modeFor(rt, 'busmon'), modeFor(tun, 'busmon'), modeFor({ ...rt, tunnelling: true }, 'tunnel')],
    ['routing', 'busmon', 'tunnel']);
});

test('addresses for the office and the phone', () => {
  const lan = ['http://192.168.1.5:8780/', 'http://169.254.3.4:8780/', 'http://10.8.0.2:8780/'];
  assert.deepEqual(lanHosts(lan), ['192.168.1.5:8780', '169.254.3.4:8780', '10.8.0.2:8780']);
  assert.deepEqual(qrTargets(lan), ['http://192.168.1.5:8780/', 'http://10.8.0.2:8780/']);
  assert.deepEqual(qrTargets(lan, '/p/a18f'), ['http://192.168.1.5:8780/p/a18f/', 'http://10.8.0.2:8780/p/a18f/']);
  assert.deepEqual(qrTargets(['http://169.254.1.1:8780/']), []);
  const homes = [['8780', 8780], ['1', 1], ['65535', 65535], ['0', null], ['65536', null], ['evil.com:80', null],
    ['80/x', null], [' 80', null], ['', null], [null, null]];
  for (const [h, want] of homes) assert.equal(validHome(h), want, String(h));
});

test('the QR code: quiet zone, one module per dark cell, level M', () => {
  const text = 'http://192.168.1.5:8780/p/a18f/';
  const ref = qrcode(0, 'M');
  ref.addData(text);
  ref.make();
  const n = ref.getModuleCount();
  let dark = 0;
  for (let r = 0; r < n; r++) for (let c = 0; c < n; c++) dark += ref.isDark(r, c) ? 1 : 0;
  const svg = qrSvg(text, 5, qrcode);
  assert.match(svg, new RegExp(`width="${(n + 8) * 5}" height="${(n + 8) * 5}"`));
  assert.match(svg, /aria-label="QR-Code"/);
  assert.equal((svg.match(/h5v5h-5z/g) ?? []).length, dark);
  assert.match(svg, /<path d="M\d+ \d+/);
  assert.match(svg, /fill="#0b1517"/);
  assert.ok(!svg.includes('M0 0'), 'quiet zone keeps the corner white');
  // six px modules unless told otherwise
  assert.match(qrSvg(text, undefined, qrcode), new RegExp(`width="${(n + 8) * 6}"`));
});

test('the QR dialog text', () => {
  globalThis.qrcode = qrcode;
  const one = qrDialogHtml(['http://169.254.1.1:8780/', 'http://10.0.0.2:8780/', 'http://10.0.0.3:8780/'], '');
  assert.match(one, /<p class="qr-addr">http:\/\/10\.0\.0\.2:8780\/<\/p>/);
  assert.match(one, /Weitere Adressen: http:\/\/10\.0\.0\.3:8780\//);
  assert.ok(!one.includes('169.254'));
  assert.match(qrDialogHtml(['http://169.254.1.1:8780/'], ''), /keine Netzwerkadresse gefunden/);
  assert.match(qrDialogHtml(['http://10.0.0.2:8780/'], '/p/x1'), /10\.0\.0\.2:8780\/p\/x1\//);
});
