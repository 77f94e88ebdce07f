// Drives Debian's chromium through the phone layout, the help and the tour for test_page_phone.py.
// Usage: node phone_browser.mjs <scenario> '<json argument>'; prints one JSON line with the
// findings. A scenario that needs the test's help writes {"ask": …} and waits for one answer line
// on standard input.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const FLAGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'];
const PHONE = { width: 390, height: 844 };
const DESK = { width: 1440, height: 900 };

const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
async function ask(what, arg = {}) {
  process.stdout.write(`${JSON.stringify({ ask: what, ...arg })}\n`);
  return JSON.parse((await lines.next()).value);
}

async function withPage(opts, fn) {
  const profile = mkdtempSync(join(tmpdir(), 'bv-chromium-'));
  const touch = !!opts.touch;
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: FLAGS, locale: 'de-DE',
    viewport: opts.viewport ?? DESK, hasTouch: touch, isMobile: touch,
  });
  const errors = [];
  try {
    const page = ctx.pages()[0] ?? await ctx.newPage();
    page.setDefaultTimeout(30000);
    page.on('console', (m) => { if (m.type() === 'error' && !/manifest/.test(m.text())) errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(String(e)));
    const out = await fn(page);
    return { ...out, errors };
  } finally {
    await ctx.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

const ready = (page) => page.waitForFunction(() => window.__bv !== undefined && window.__bv.S.project);
const view = (page) => page.evaluate(() => window.__bv.S.view);
const go = (page, v) => page.evaluate((x) => document.querySelector(`#nav [data-view="${x}"]`).click(), v);
const cards = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(`${s} .phc`)].map((c) => c.dataset.ga), sel);

const scenarios = {
  // The phone layout against a collector recording from knxd.
  async phone({ url, dbPath }) {
    return withPage({ viewport: PHONE, touch: true }, async (page) => {
      await page.goto(url);
      await ready(page);
      await page.waitForSelector('#phChanges');
      const nav = await page.evaluate(() => {
        const bar = document.querySelector('#nav').getBoundingClientRect();
        const shown = [...document.querySelectorAll('#nav [data-view]')].filter((b) => b.getBoundingClientRect().width > 0);
        return { bottom: Math.round(bar.bottom), height: Math.round(bar.height), labels: shown.map((b) => b.querySelector('.s').textContent),
          minTarget: Math.min(...shown.map((b) => Math.round(b.getBoundingClientRect().height))) };
      });
      const home = await page.evaluate(() => ({
        phone: window.__bv.S.phone, view: window.__bv.S.view, overview: !!document.querySelector('#liveTop'),
        heads: [...document.querySelectorAll('#view h3')].map((h) => h.textContent),
        figures: [...document.querySelectorAll('.phf .phf-l')].map((e) => e.textContent),
      }));
      // value changes on the bus reach the home's list at once
      await ask('write', { writes: [['1/2/3', 1], ['12/2/3', 1], ['1/7/3', 1]] });
      await page.waitForFunction(() => document.querySelectorAll('#phChanges .phc').length >= 3);
      const changes = await cards(page, '#phChanges');

      // the ticker narrowed to main group 1
      await go(page, 'ticker');
      await page.waitForSelector('#tickList .phc');
      await page.fill('#tickq', '1/');
      const sugg = await page.evaluate(() => [...document.querySelectorAll('#ticksugg [data-psi]')].map((b) => b.textContent));
      await page.evaluate(() => [...document.querySelectorAll('#ticksugg [data-psi]')].find((b) => /Hauptgruppe 1/.test(b.textContent)).click());
      const chip = await page.evaluate(() => document.querySelector('#tickBar .ftok')?.firstChild.textContent ?? null);
      const ticked = await cards(page, '#tickList');
      await ask('write', { writes: [['12/2/3', 0], ['1/2/3', 0], ['1/2/3', 0]] });
      await page.waitForFunction(() => document.querySelectorAll('#tickList .phc').length === 4);
      const tickedLive = await cards(page, '#tickList');
      await page.tap('[data-tickchg]');
      const onlyChanges = { pressed: await page.getAttribute('[data-tickchg]', 'aria-pressed'), cards: await cards(page, '#tickList') };

      // light, then dark with reduced motion
      const look = () => page.evaluate(() => ({
        bg: getComputedStyle(document.body).backgroundColor,
        pulse: getComputedStyle(document.querySelector('.pulse') ?? document.body).animationName,
        scheme: getComputedStyle(document.documentElement).colorScheme,
      }));
      const light = await look();
      await page.emulateMedia({ colorScheme: 'dark', reducedMotion: 'reduce' });
      const dark = await look();
      await page.emulateMedia({ colorScheme: 'light', reducedMotion: 'no-preference' });

      // the "Mehr" menu, the help view and a help dialog
      await go(page, 'more');
      const more = await page.evaluate(() => [...document.querySelectorAll('.more-i .more-t')].map((e) => e.textContent));
      await page.evaluate(() => document.querySelector('.more-i[data-view="help"]').click());
      await page.waitForSelector('.helpview');
      const help = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.hrow')].map((r) => [r.firstChild.textContent, r.lastChild.textContent])));
      await page.tap('.terms [data-help="hop"]');
      const dialog = await page.evaluate(() => ({ title: document.querySelector('.ov-sheet h3')?.textContent, button: document.querySelector('.ov-sheet .btn.primary')?.textContent }));
      await page.tap('.ov-sheet .btn.primary');
      const closed = await page.evaluate(() => !document.querySelector('.ov'));

      // rotating past 640 px while the ticker shows: the overview
      await go(page, 'ticker');
      await page.setViewportSize({ width: PHONE.height, height: PHONE.width });
      await page.waitForFunction(() => window.__bv.S.view === 'live' && !!document.querySelector('#liveTop'));
      const rotated = { view: await view(page), phone: await page.evaluate(() => window.__bv.S.phone), hash: await page.evaluate(() => location.hash) };
      return { nav, home, changes, sugg, chip, ticked, tickedLive, onlyChanges, light, dark, more, help, dialog, closed, rotated, dbPath };
    });
  },

  // The visible text of the help, the tour and the phone views in one copy of the page.
  async texts({ url, lang }) {
    const out = {};
    out.desk = await withPage({ viewport: DESK }, async (page) => {
      await page.goto(`${url}/?sl=${lang}#help`);
      await ready(page);
      await page.waitForSelector('.helpview');
      await page.evaluate(() => { for (const d of document.querySelectorAll('details')) d.open = true; });
      const parts = [await page.evaluate(() => document.body.innerText)];
      for (const key of await page.evaluate(() => [...document.querySelectorAll('.terms [data-help]')].map((b) => b.dataset.help))) {
        await page.click(`.terms [data-help="${key}"]`);
        parts.push(await page.evaluate(() => document.querySelector('.ov-sheet').innerText));
        await page.keyboard.press('Escape');
      }
      await page.click('[data-tour="0"]');
      const tour = [];
      for (let i = 0; i < 8; i++) {
        await page.waitForFunction((k) => document.querySelectorAll('.tour-dots i')[k]?.classList.contains('on'), i);
        parts.push(await page.evaluate(() => document.querySelector('.tour-card').innerText));
        tour.push(await page.evaluate(() => {
          const r = document.querySelector('.tour-card').getBoundingClientRect();
          const off = Math.round(Math.abs(r.left + r.width / 2 - innerWidth / 2) + Math.abs(r.top + r.height / 2 - innerHeight / 2));
          return { view: window.__bv.S.view, spot: !!document.querySelector('.tour-spot'), centred: off <= 2 };
        }));
        await page.click('.tour-card .btn.primary');
      }
      const ended = await page.evaluate(() => ({ left: document.querySelectorAll('.tour-layer,.tour-spot,.tour-card').length,
        done: localStorage.getItem('bv-tour-done') }));
      return { text: parts.join('\n'), tour, ended };
    });
    out.phone = await withPage({ viewport: PHONE, touch: true }, async (page) => {
      await page.goto(`${url}/?sl=${lang}`);
      await ready(page);
      await page.waitForSelector('#phChanges');
      const parts = [await page.evaluate(() => document.body.innerText)];
      for (const v of ['ticker', 'more']) {
        await go(page, v);
        parts.push(await page.evaluate(() => document.body.innerText));
      }
      return { text: parts.join('\n') };
    });
    return { text: `${out.desk.text}\n${out.phone.text}`, tour: out.desk.tour, ended: out.desk.ended,
      errors: [...out.desk.errors, ...out.phone.errors] };
  },
};

const [, , name, arg] = process.argv;
const result = await scenarios[name](JSON.parse(arg ?? '{}'));
process.stdout.write(`${JSON.stringify(result)}\n`);
process.exit(0);
