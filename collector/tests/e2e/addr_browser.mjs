// Drives Debian's chromium through the group-address, device and deviations views, the drawers and
// sending for test_page_addr.py. Usage: node addr_browser.mjs <scenario> '<json argument>'; prints
// one JSON line with the findings. A scenario that needs the test's help writes {"ask": …} and
// waits for one answer line on standard input.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const FLAGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'];

const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
async function ask(what, arg = {}) {
  process.stdout.write(`${JSON.stringify({ ask: what, ...arg })}\n`);
  return JSON.parse((await lines.next()).value);
}

async function withPage(opts, fn) {
  const profile = mkdtempSync(join(tmpdir(), 'bv-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: [...FLAGS, ...(opts.flags ?? [])], locale: 'de-DE', timezoneId: opts.tz ?? 'Europe/Vienna',
    viewport: opts.viewport ?? { width: 1440, height: 900 }, hasTouch: !!opts.touch, isMobile: !!opts.touch,
    permissions: opts.permissions ?? [],
  });
  const errors = [];
  try {
    const page = ctx.pages()[0] ?? await ctx.newPage();
    page.setDefaultTimeout(30000);
    const noManifest = (m) => /manifest/.test(m.text()) || /manifest|touch-icon/.test(m.location()?.url ?? '');
    page.on('console', (m) => { if (m.type() === 'error' && !noManifest(m)) errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('dialog', (d) => d.dismiss());
    const out = await fn(page, ctx);
    return { ...out, errors };
  } finally {
    await ctx.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

const ready = (page) => page.waitForFunction(() => window.__bv !== undefined);
const openPlant = (page, plant) => page.evaluate(async (p) => {
  window.__bv.openPlant(p.project, p.rows, p.name ?? 'aufnahme.csv');
}, plant);
const analysed = (page) => page.waitForFunction(() => window.__bv.S.R && window.__bv.S.R.n === window.__bv.S.tel.length);
const view = async (page, v) => {
  await page.evaluate((x) => document.querySelector(`#nav [data-view="${x}"]`).click(), v);
  await page.waitForFunction((x) => window.__bv.S.view === x, v);
};
const texts = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent.trim()), sel);
const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent.trim() ?? null, sel);
const toasts = (page) => texts(page, '.toast');

const XSS = '<img src=x onerror="window.__xss=1">';

// Waits until the page has analysed at least n telegrams.
const rowsIn = (page, n) => page.waitForFunction((k) => window.__bv.S.R?.n >= k && window.__bv.S.R.n === window.__bv.S.tel.length, n, { timeout: 30000 });
const gaRowsShown = (page) => page.evaluate(() => [...document.querySelectorAll('#gaTable .arow:not(.ahead)')].map((tr) => ({
  ga: tr.querySelector('button.ga')?.textContent, name: tr.querySelector('.nmc div')?.textContent ?? null,
})));
const entry = (page, key) => page.evaluate((k) => {
  const el = [...document.querySelectorAll('#view .dv')].find((e) => e.dataset.key === k);
  if (!el) return null;
  return { text: el.innerText, done: el.classList.contains('done'), pills: [...el.querySelectorAll('.pill')].map((p) => p.textContent) };
}, key);
const keysOf = (page, cat) => page.evaluate((c) => window.__bv.S.devs.filter((d) => d.cat === c).map((d) => d.key), cat);
const clickIn = (page, key, sel) => page.evaluate(({ k, s }) => {
  [...document.querySelectorAll('#view .dv')].find((e) => e.dataset.key === k).querySelector(s).click();
}, { k: key, s: sel });
const injected = (page) => page.evaluate(() => window.__xss ?? document.querySelectorAll('#view img, #drawer img, .ov img').length);

const scenarios = {
  // The address views and the review workflow on a recording from knxd.
  async views({ url, n0 }) {
    return withPage({}, async (page) => {
      const out = {};
      await page.goto(`${url}/#ga`);
      await ready(page);
      await rowsIn(page, n0);
      await view(page, 'ga');
      await page.click('[data-gaf="unk"]');
      out.unk = await gaRowsShown(page);
      await page.click('[data-gaf="all"]');
      await page.click('[data-tsel="unk"]');
      out.unkTree = await gaRowsShown(page);
      out.treeNode = await text(page, '[data-tsel="unk"] .tname');
      await page.click('#gaTable button.ga[data-ga="1/1/9"]');
      out.drawer = await text(page, '#drawer .dhead p');
      await page.click('#drawer [data-close]');
      out.drawerHidden = await page.evaluate(() => document.querySelector('#drawer').hidden);
      // the name sort, both ways, among the addresses of main group 1
      await page.click('[data-tsel="1"]');
      await page.click('[data-sort="name"]');
      out.byName = (await gaRowsShown(page)).map((r) => r.ga);
      await page.click('[data-sort="name"]');
      out.byNameDesc = (await gaRowsShown(page)).map((r) => r.ga);
      // main group 5 holds 2,001 project addresses
      await page.click('[data-tsel="5"]');
      out.big = { rows: (await gaRowsShown(page)).length, more: await text(page, '#gaTable .more') };
      // outside markup stays text in the table, its tooltips and the drawer
      await page.click('[data-tsel="1"]');
      await page.click('#gaTable button.ga[data-ga="1/1/1"]');
      out.drawerName = await text(page, '#drawer .dhead h3');
      out.tip = await page.evaluate(() => document.querySelector('#gaTable button.ga[data-ga="1/1/1"]').title);

      // review: the size deviation fixed, the unknown address confirmed, the unknown sender ignored
      await view(page, 'abw');
      const [size] = await keysOf(page, 'size');
      const [unkGa] = await keysOf(page, 'ga-unknown');
      const [unkPa] = await keysOf(page, 'pa-unknown');
      out.keys = { size, unkGa, unkPa };
      await clickIn(page, size, '[data-st="fixed"]');
      await page.waitForFunction((k) => window.__bv.S.view === 'abw' && document.querySelector(`.dv[data-key="${CSS.escape(k)}"].done`), size);
      await clickIn(page, unkGa, '[data-st="ok"]');
      await page.waitForFunction((k) => document.querySelector(`.dv[data-key="${CSS.escape(k)}"].done`), unkGa);
      await clickIn(page, unkPa, '[data-st="ign"]');
      await page.waitForFunction((k) => document.querySelector(`.dv[data-key="${CSS.escape(k)}"].done`), unkPa);
      // a note with markup
      await clickIn(page, unkGa, '[data-notebtn]');
      await page.fill('form.noteform input', '<img src=x onerror="window.__xss=1"> Visu');
      await page.click('form.noteform button');
      await page.waitForFunction(() => document.querySelector('.dvnote'));
      out.stored = await ask('notes');
      await page.reload();
      await ready(page);
      await rowsIn(page, n0);
      await view(page, 'abw');
      out.afterReload = { size: await entry(page, size), unkGa: await entry(page, unkGa), unkPa: await entry(page, unkPa) };
      await page.click('[data-abwf="done"]');
      out.doneList = await page.evaluate(() => [...document.querySelectorAll('#view .dv')].map((e) => e.dataset.key));
      await page.click('[data-abwf="all"]');
      const { n } = await ask('again');
      await rowsIn(page, n);
      await page.waitForFunction((k) => !document.querySelector(`.dv[data-key="${CSS.escape(k)}"].done`), size);
      out.again = { size: await entry(page, size), unkGa: await entry(page, unkGa), unkPa: await entry(page, unkPa) };
      await page.click('[data-abwf="done"]');
      out.doneAfter = await page.evaluate(() => [...document.querySelectorAll('#view .dv')].map((e) => e.dataset.key));
      out.note = await page.evaluate(() => document.querySelector('.dvnote')?.textContent ?? null);
      out.injected = await injected(page);
      return out;
    });
  },

  // "Bericht kopieren" under a fixed clock: through the Clipboard API on the collector's screen, and
  // through the fall-back on a page whose address is no secure context (no Clipboard API).
  async report({ url, now, host }) {
    const flags = [`--host-resolver-rules=MAP ${host} 127.0.0.1`];
    return withPage({ flags, permissions: ['clipboard-read', 'clipboard-write'] }, async (page, ctx) => {
      const out = {};
      const copyOn = async (base) => {
        await page.clock.setFixedTime(now);
        await page.goto(`${base}/#abw`);
        await ready(page);
        await rowsIn(page, 1);
        await view(page, 'abw');
        await page.evaluate(() => {
          window.__copied = null;
          document.addEventListener('copy', (e) => { window.__copied = e.target?.value ?? null; });
        });
        await page.click('#btnReport');
        await page.waitForFunction(() => document.querySelector('.toast'));
        return { toast: await text(page, '.toast'), api: await page.evaluate(() => !!navigator.clipboard), copied: await page.evaluate(() => window.__copied) };
      };
      const local = await copyOn(url);
      out.local = { ...local, clip: await page.evaluate(() => navigator.clipboard.readText()) };
      out.remote = await copyOn(url.replace('127.0.0.1', host));
      out.remoteSheet = await page.evaluate(() => document.querySelector('.ov textarea')?.value ?? null);
      return out;
    });
  },

  // Sending from the drawer and the send bar against knxd, the read watch, locking, and a page that
  // is not on the collector's screen.
  async send({ url, n0, host }) {
    const flags = [`--host-resolver-rules=MAP ${host} 127.0.0.1`];
    return withPage({ flags }, async (page) => {
      const out = {};
      await page.clock.install();
      await page.goto(`${url}/#live`);
      await ready(page);
      await rowsIn(page, n0);
      // unlock through the dialog of the status card
      await page.click('#statusCard [data-sendcfg="on"]');
      out.dialog = await page.evaluate(() => ({
        label: document.querySelector('.ov-sheet').getAttribute('aria-label'), head: document.querySelector('.ov h3').textContent,
        buttons: [...document.querySelectorAll('.ov .acts button')].map((b) => b.textContent),
      }));
      await page.click('#sendUnlockGo');
      await page.waitForFunction(() => window.__bv.S && document.querySelector('#statusCard [data-sendcfg="off"]'));
      out.unlockToast = await text(page, '.toast');
      const drawer = async (ga) => {
        await page.evaluate((a) => { const b = document.createElement('button'); b.dataset.ga = a; b.hidden = true; document.body.append(b); b.click(); b.remove(); }, ga);
        await page.waitForFunction((a) => window.__bv.S.drawer?.key === a && document.querySelector('#drawer .dsec.send'), ga);
      };
      // "Ein" to the switch address, confirmed, then seen on the bus
      await drawer('1/0/1');
      await page.click('#drawer [data-sendsmall="1"]');
      out.confirm = await text(page, '#drawer .sconf > div');
      await ask('monitor');
      await page.click('#drawer [data-sendgo="1"]');
      await page.waitForFunction(() => document.querySelector('#drawer .sres'));
      out.result = await text(page, '#drawer .sres');
      out.bus1 = await ask('seen', { ga: '1/0/1' });
      // a read answered by two devices, with the clock held inside the waiting time
      await drawer('1/0/3');
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
      await page.click('#drawer [data-sendread]');
      await page.click('#drawer [data-sendgo="1"]');
      await page.waitForFunction(() => /Warte auf Antwort/.test(document.querySelector('#drawer .rwatch')?.textContent ?? ''));
      await ask('respond', { ga: '1/0/3' });
      await page.waitForFunction(() => /2 Antworten/.test(document.querySelector('#drawer .rwatch')?.textContent ?? ''));
      out.answers = await page.evaluate(() => [...document.querySelectorAll('#drawer .rwatch .rwa, #drawer .rwatch > .rw > b, #drawer .rwatch .callout')].map((e) => e.textContent));
      await page.clock.runFor(4500);
      await page.clock.resume();
      out.answersAfter = await page.evaluate(() => document.querySelector('#drawer .rwatch b')?.textContent ?? null);
      // a double click on "Jetzt senden" sends once (a text with markup on the DPT 16 address)
      await drawer('1/0/2');
      const before = (await ask('sent')).n;
      await page.fill('#sendIn', '<b>x</b>');
      await page.click('#drawer [data-sendval="in"]');
      out.confirm16 = await page.evaluate(() => document.querySelector('#drawer .sconf > div').innerHTML);
      await page.dblclick('#drawer [data-sendgo="1"]');
      await page.waitForFunction(() => document.querySelector('#drawer .sres'));
      await page.waitForFunction(() => document.querySelector('#drawer .slog'));
      out.dbl = (await ask('sent')).n - before;
      out.log16 = await text(page, '#drawer .slog .drow .grow');
      // the send bar with asking for writes off: a double click on "Schreiben" sends once
      await page.evaluate(() => localStorage.setItem('bv-ask-write', 'false'));
      await page.click('#drawer [data-close]');
      await view(page, 'tel');
      await page.click('[data-sbtoggle]');
      await page.fill('#sbGa', '1/0/1');
      await page.press('#sbGa', 'Enter');
      await page.click('#sendBar [data-sb1="0"]');
      const before2 = (await ask('sent')).n;
      await page.dblclick('#sendBar [data-sbwrite]');
      await page.waitForFunction(() => document.querySelector('#sendBar .sres'));
      out.bar = await text(page, '#sendBar .sres');
      out.barSent = (await ask('sent')).n - before2;
      out.injected = await injected(page);
      // locked behind the page's back (its status poll held by the paused clock), in the English
      // copy: the collector refuses with its 403 text, translated
      await page.goto(`${url}/?sl=en#ga`);
      await ready(page);
      await rowsIn(page, n0);
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      await ask('lock');
      await drawer('1/0/1');
      await page.click('#drawer [data-sendsmall="0"]'); // asking for writes is off: sends at once
      await page.waitForFunction(() => document.querySelector('#drawer .sres'));
      out.locked = await text(page, '#drawer .sres');
      out.lockedSent = (await ask('sent')).n - before2 - out.barSent;
      await page.clock.resume();
      // a page that is not on the collector's screen cannot unlock
      await page.goto(`${url.replace('127.0.0.1', host)}/#ga`);
      await ready(page);
      await rowsIn(page, n0);
      await drawer('1/0/1');
      out.remote = await text(page, '#drawer .dsec.send p');
      return out;
    });
  },
};

const [name, arg] = process.argv.slice(2);
const out = await scenarios[name](JSON.parse(arg ?? '{}'));
process.stdout.write(`${JSON.stringify(out)}\n`);
process.exit(0);
