// Drives Debian's chromium through the overview, the replay and the telegram view for
// test_page_live.py. Usage: node live_browser.mjs <scenario> '<json argument>'; prints one JSON line
// with the findings. A scenario that needs the test's help writes {"ask": …} and waits for one
// answer line on standard input.
import { chromium } from 'playwright-core';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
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
    executablePath: '/usr/bin/chromium', headless: true, args: FLAGS, locale: 'de-DE',
    viewport: opts.viewport ?? { width: 1280, height: 900 }, hasTouch: !!opts.touch, isMobile: !!opts.touch,
  });
  const errors = [];
  try {
    const page = ctx.pages()[0] ?? await ctx.newPage();
    page.setDefaultTimeout(60000);
    // the web app manifest comes from the collector; a page opened as a file or served by the
    // stand-in collector has none
    const noManifest = (m) => /manifest/.test(m.text()) || /manifest|touch-icon/.test(m.location()?.url ?? '');
    page.on('console', (m) => { if (m.type() === 'error' && !noManifest(m)) errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(String(e)));
    const out = await fn(page);
    return { ...out, errors };
  } finally {
    await ctx.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

const ready = (page) => page.waitForFunction(() => window.__bv !== undefined);
// From here on time moves only by runFor.
const pause = async (page) => page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
const openPlant = (page, plant) => page.evaluate((p) => {
  const rows = p.csv ? window.__bv.parseCsv(p.csv) : p.rows;
  window.__bv.openPlant(p.project, rows, p.name ?? 'aufnahme.csv');
}, plant);
const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const streamTimes = (page) => page.evaluate(() => [...document.querySelectorAll('#liveStream .srow .s-t')].map((e) => e.textContent));

// A million telegrams made inside the page: destinations 1/2/x, 1/20/x, 1/3/x, 2/2/x in turn,
// one every 2 s, with a pause of two hours in the middle.
function bigPlant(n) {
  const dests = ['1/2/3', '1/20/1', '1/2/7', '1/3/1', '2/2/1', '1/2/200'];
  const rows = new Array(n);
  let t = Date.UTC(2026, 0, 5, 6);
  for (let i = 0; i < n; i++) {
    t += i === n >> 1 ? 7_200_000 : 2000;
    rows[i] = { t, s: `1.1.${1 + (i % 40)}`, d: dests[i % dests.length], a: i % 11 === 0 ? 'R' : 'W', raw: '', sm: i % 11 === 0 ? null : i % 2 };
  }
  return rows;
}

const scenarios = {
  // Background recording switched on from the status card: the success toast only once the status
  // shows the service installed and running, else a toast that it was not confirmed.
  async service({ page: file, confirm }) {
    const { startFake } = await import('./fake_collector.mjs');
    const off = { supported: true, installed: false, running_as_service: false };
    const fake = await startFake({ page: file, status: { connection: { state: 'idle' }, service: off } });
    fake.store(3);
    fake.routes['POST /api/service'] = (body) => {
      fake.asked = body;
      if (confirm) fake.status.service = { supported: true, installed: true, running_as_service: true };
      return { ok: true };
    };
    try {
      return await withPage({}, async (page) => {
        await page.addInitScript(() => {
          window.toasts = [];
          new MutationObserver((ms) => {
            for (const m of ms) for (const n of m.addedNodes) if (n.classList?.contains('toast')) window.toasts.push(n.textContent);
          }).observe(document, { childList: true, subtree: true });
        });
        await page.clock.install();
        await page.goto(fake.url);
        await ready(page);
        await pause(page);
        const row = () => page.evaluate(() => [...document.querySelectorAll('#statusCard .st-row')]
          .find((r) => r.querySelector('.st-k').textContent.startsWith('Hintergrund'))?.querySelector('.st-v').textContent ?? null);
        const before = await row();
        await page.click('[data-svc="install"]');
        const disabled = await page.evaluate(() => document.querySelector('[data-svc]')?.disabled ?? null);
        // each poll waits for its answer before the next second starts: step until the last toast
        for (let k = 0; k < 120 && (await page.evaluate(() => window.toasts.length)) < 2; k++) await page.clock.runFor(500);
        return { before, disabled, asked: fake.asked, toasts: await page.evaluate(() => window.toasts), after: await row() };
      });
    } finally {
      await fake.close();
    }
  },

  // Live rows while the telegram view is scrolled: the reader keeps the rows in view; at the top
  // the new rows come in on top. The stand-in collector sends the rows.
  async keep_place({ page: file }) {
    const { startFake } = await import('./fake_collector.mjs');
    const fake = await startFake({ page: file, status: { connection: { state: 'connected', host: '127.0.0.1', layer: 'busmon' } } });
    for (let k = 0; k < 300; k++) fake.store(1, { over: { d: `1/1/${k % 50}` } });
    try {
      return await withPage({}, async (page) => {
        await page.clock.install();
        await page.goto(fake.url);
        await ready(page);
        await pause(page);
        await page.evaluate(() => document.querySelector('#nav [data-view="tel"]').click());
        await page.waitForSelector('#tblock .trow');
        const topRow = () => page.evaluate(() => {
          const l = document.querySelector('#tlist').getBoundingClientRect();
          const r = [...document.querySelectorAll('#tblock .trow[data-i]')].find((x) => x.getBoundingClientRect().bottom > l.top + 2);
          return { i: +r.dataset.i, id: window.__bv.S.tel[+r.dataset.i].id, count: document.querySelector('#fcount').textContent };
        });
        const live = async (n) => {
          const before = await page.evaluate(() => window.__bv.S.tel.length);
          fake.store(n);
          await page.waitForFunction((k) => window.__bv.S.tel.length === k, before + n);
          await page.clock.runFor(5000); // the throttled analysis refreshes the list
        };
        const was = await page.evaluate(() => document.querySelector('#tblock .trow[data-i]').dataset.i);
        await page.evaluate(() => { document.querySelector('#tlist').scrollTop = 100 * 34; });
        await page.waitForFunction((w) => document.querySelector('#tblock .trow[data-i]').dataset.i !== w, was);
        const scrolled = await topRow();
        await live(5);
        const kept = await topRow();
        await page.evaluate(() => { document.querySelector('#tlist').scrollTop = 0; });
        await page.waitForFunction(() => document.querySelector('#tlist').scrollTop === 0);
        await live(3);
        const top = await topRow();
        return { scrolled, kept, top };
      });
    } finally {
      await fake.close();
    }
  },

  // The overview of a collector recording from knxd: stored rows, live rows, the throttled analysis
  // and the activity chart under a paused clock.
  async knxd({ url }) {
    return withPage({}, async (page) => {
      await page.clock.install();
      await page.goto(url);
      await ready(page);
      await pause(page);
      await page.waitForSelector('#liveTop .tile');
      const chartH = () => page.evaluate(() => {
        const svg = document.querySelector('#liveTop .actbox svg.chart');
        const box = document.querySelector('#liveTop .actbox');
        return svg ? { svg: +svg.getAttribute('height'), box: box.clientHeight, w: +svg.getAttribute('width'), boxW: box.clientWidth } : null;
      });
      const tile = () => page.evaluate(() => {
        const t = document.querySelector('#liveTop .tile');
        return { value: t.querySelector('.tile-v').textContent, sub: t.querySelector('.tile-s').textContent };
      });
      // The status answers arrive over the real network while the clock stands, and the status card
      // beside the chart sets its box; so fits run until chart and card read the same twice. A chart
      // that made its own box grow would never settle.
      const settle = async () => {
        let prev = null;
        for (let k = 0; k < 20; k++) {
          await page.clock.runFor(500);
          const cur = { chart: await chartH(), card: await page.evaluate(() => document.querySelector('#statusCard')?.textContent ?? '') };
          if (prev && JSON.stringify(prev) === JSON.stringify(cur)) return { ...cur, settled: true };
          prev = cur;
        }
        return { ...prev, settled: false };
      };
      const first = await settle();
      const before = { tile: await tile(), head: await text(page, '#statusCard .st-head b'), chart: first.chart, settled: first.settled,
        label: await page.evaluate(() => document.querySelector('#liveStream')?.closest('.panel').querySelector('h3').textContent),
        tag: await text(page, '.streampanel .live-tag'), rows: (await streamTimes(page)).length };
      const written = ['1/2/4', '1/2/5', '1/2/6'];
      await ask('write', { gas: written });
      await page.waitForFunction((w) => {
        const top = [...document.querySelectorAll('#liveStream .srow')].slice(0, 3).map((r) => r.querySelector('button.ga').textContent);
        return top.join() === [...w].reverse().join();
      }, written);
      const flashed = await page.evaluate(() => [...document.querySelectorAll('#liveStream .srow')].slice(0, 4).map((r) => r.classList.contains('new')));
      await page.clock.runFor(5000); // the throttled analysis
      const after = { tile: await tile(), chart: await chartH() };
      const idle = await settle();
      await page.clock.runFor(3000);
      const later = await settle();
      return { before, after, idle, later, flashed, xss: await page.evaluate(() => window.__xss ?? null) };
    });
  },

  // Replay of a CSV recording without a collector, under a paused clock.
  async replay({ page: file, long: longFile, short: shortFile }) {
    const long = readFileSync(longFile, 'utf8');
    const short = readFileSync(shortFile, 'utf8');
    return withPage({}, async (page) => {
      await page.clock.install();
      await page.goto(`file://${file}`);
      await ready(page);
      await pause(page);
      const out = {};
      await openPlant(page, { project: { name: 'Replay' }, csv: long });
      const newRows = () => page.evaluate(() => document.querySelectorAll('#liveStream .srow.new').length);
      const rowCount = () => page.evaluate(() => document.querySelectorAll('#liveStream .srow').length);
      out.start = { rows: await rowCount(), top: (await streamTimes(page))[0], clock: await text(page, '#liveClock'),
        pressed: await text(page, '[data-sp][aria-pressed=true]') };
      const step = async (sp) => {
        if (sp) await page.click(`[data-sp="${sp}"]`);
        const n0 = await newRows();
        await page.clock.runFor(250);
        return (await newRows()) - n0;
      };
      out.perTick = { x1: await step(1), x10: await step(10), x60: await step(60) };
      out.maxRows = 0;
      for (let k = 0; k < 6; k++) {
        await step();
        out.maxRows = Math.max(out.maxRows, await rowCount());
      }
      await page.click('#livePause');
      out.pauseLabel = await text(page, '#livePause');
      const held = [await text(page, '#liveClock'), await newRows()];
      await page.clock.runFor(2000);
      out.paused = [await text(page, '#liveClock'), await newRows()].join() === held.join();
      await page.click('#livePause');
      out.resumeLabel = await text(page, '#livePause');
      // a view switch stops the replay; the overview picks it up where it stopped
      out.beforeSwitch = await text(page, '#liveClock');
      await page.click('#nav [data-view="abw"]');
      await page.clock.runFor(1000);
      await page.click('#nav [data-view="live"]');
      out.resumed = await text(page, '#liveClock');
      // run to the end: the next tick starts again 15 minutes before the last telegram
      const tops = [];
      for (let k = 0; k < 400; k++) {
        await page.clock.runFor(250);
        const top = (await streamTimes(page))[0];
        if (tops.at(-1) !== top) tops.push(top);
        if (tops.length > 1 && top < tops.at(-2)) break;
      }
      out.wrapLong = tops.slice(-2);
      // a recording shorter than 15 minutes starts at its first telegram
      await openPlant(page, { project: { name: 'Kurz' }, csv: short });
      out.shortStart = { rows: await rowCount(), clock: await text(page, '#liveClock') };
      await page.click('[data-sp="60"]');
      for (let k = 0; k < 30; k++) await page.clock.runFor(250);
      out.shortTimes = await streamTimes(page);
      return out;
    });
  },

  // The telegram view with a million telegrams made in the page.
  async big({ page: file, n, touch }) {
    const viewport = touch ? { width: 390, height: 844 } : { width: 1280, height: 900 };
    return withPage({ viewport, touch }, async (page) => {
      await page.goto(`file://${file}`);
      await ready(page);
      await page.evaluate(({ src, k }) => {
        const rows = new Function(`return (${src})(${k})`)();
        window.__bv.openPlant({ name: 'Gross', gas: { '1/2/3': { name: 'Licht <b>EG</b>', dpt: '1.001' } } }, rows, 'gross.csv');
      }, { src: String(bigPlant), k: n });
      // on a phone the button is hidden (the view is reached through "Mehr"); its click still counts
      await page.evaluate(() => document.querySelector('#nav [data-view="tel"]').click());
      await page.waitForSelector('#tblock .trow');
      const geo = () => page.evaluate(() => {
        const list = document.querySelector('#tlist');
        const rows = [...document.querySelectorAll('#tblock .trow')];
        const lr = list.getBoundingClientRect();
        const visible = rows.filter((r) => { const b = r.getBoundingClientRect(); return b.bottom > lr.top + 1 && b.top < lr.bottom - 1; });
        return {
          inDoc: document.querySelectorAll('.trow').length, rowH: rows[0]?.getBoundingClientRect().height,
          spacer: document.querySelector('#tspacer').getBoundingClientRect().height,
          firstVisible: visible[0]?.dataset.i ?? null, lastVisible: visible.at(-1)?.dataset.i ?? null,
          count: document.querySelector('#fcount').textContent,
        };
      });
      const out = { top: await geo() };
      if (touch) return out;
      await page.evaluate(() => { const l = document.querySelector('#tlist'); l.scrollTop = l.scrollHeight; });
      await page.waitForFunction(() => [...document.querySelectorAll('#tblock .trow')].some((r) => r.dataset.i === '0'));
      out.end = await geo();
      // the filter input: -1/2 and Enter
      await page.click('#fq');
      await page.keyboard.type('-1/2');
      out.sugg = await page.evaluate(() => [...document.querySelectorAll('#fsugg .sg-l')].map((e) => e.textContent));
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('.ftok.neg'));
      out.excl = {
        chip: await text(page, '.ftok.neg'), count: await text(page, '#fcount'), focused: await page.evaluate(() => document.activeElement?.id),
        want: await page.evaluate(() => window.__bv.S.tel.filter((r) => !r.d.startsWith('1/2/')).length),
        shown: await page.evaluate(() => [...new Set([...document.querySelectorAll('#tblock .trow .c-g button.ga')].map((b) => b.textContent))].sort()),
      };
      // context of a row in the middle of the list: it is centred and highlighted
      const was = await page.evaluate(() => document.querySelector('#tblock .trow[data-i]').dataset.i);
      await page.evaluate(() => { const l = document.querySelector('#tlist'); l.scrollTop = l.scrollHeight / 2; });
      await page.waitForFunction((w) => document.querySelector('#tblock .trow[data-i]').dataset.i !== w, was);
      const target = await page.evaluate(() => {
        const l = document.querySelector('#tlist').getBoundingClientRect();
        const r = [...document.querySelectorAll('#tblock .trow[data-i]')].find((x) => x.getBoundingClientRect().top > l.top + 40);
        return +r.dataset.i;
      });
      await page.click(`#tblock .trow[data-i="${target}"] [data-ctx]`);
      await page.waitForFunction(() => document.querySelector('.ctxchip'));
      out.ctx = await page.evaluate((i) => {
        const l = document.querySelector('#tlist').getBoundingClientRect();
        const hl = document.querySelector('#tblock .trow.hl');
        const b = hl?.getBoundingClientRect();
        const S = window.__bv.S;
        const t = S.tel[i].t;
        return {
          hl: hl ? +hl.dataset.i : null, offset: b ? (b.top + b.height / 2) - (l.top + l.height / 2) : null, rowH: b?.height,
          tokens: S.filter.tokens.length, count: document.querySelector('#fcount').textContent,
          want: S.tel.filter((r) => r.t >= t - 60000 && r.t <= t + 60000).length,
        };
      }, target);
      // a "Telegramme" button elsewhere (data-show) after the context view: the whole recording
      await page.evaluate(() => {
        const b = document.createElement('button');
        b.dataset.show = '1/2/3';
        b.id = 'showBtn';
        b.textContent = 'Telegramme';
        document.querySelector('#view').append(b);
      });
      await page.click('#showBtn');
      await page.waitForFunction(() => !document.querySelector('.ctxchip'));
      out.show = await page.evaluate(() => ({
        around: window.__bv.S.filter.around, count: document.querySelector('#fcount').textContent,
        want: window.__bv.S.tel.filter((r) => r.d === '1/2/3').length,
        chip: document.querySelector('.ftok')?.textContent,
      }));
      return out;
    });
  },

  // Header search, and outside text in the stream, the table, suggestions and tooltips.
  async search({ page: file, project, csv }) {
    return withPage({}, async (page) => {
      await page.clock.install();
      await page.goto(`file://${file}`);
      await ready(page);
      await pause(page);
      await openPlant(page, { project, csv });
      await page.clock.runFor(1000);
      const out = {};
      out.stream = await page.evaluate(() => [...document.querySelectorAll('#liveStream .srow')].map((r) => r.querySelector('.s-n').textContent + '|' + r.querySelector('.s-v').textContent));
      const list = () => page.evaluate(() => ({
        shown: !document.querySelector('#sugg').hidden,
        heads: [...document.querySelectorAll('#sugg .sg-h')].map((e) => e.textContent),
        items: [...document.querySelectorAll('#sugg .sg')].map((e) => `${e.querySelector('.sg-c').textContent}|${e.querySelector('.sg-l').textContent}`),
      }));
      await page.keyboard.press('/');
      out.focused = await page.evaluate(() => document.activeElement?.id);
      await page.keyboard.type('1/2/3');
      out.addr = await list();
      await page.keyboard.press('Enter');
      out.picked = await page.evaluate(() => ({ drawer: window.__bv.S.drawer, tokens: window.__bv.S.filter.tokens, view: window.__bv.S.view, hidden: document.querySelector('#sugg').hidden }));
      await page.fill('#q', '');
      await page.click('#q');
      await page.keyboard.type('licht');
      out.text = await list();
      await page.keyboard.press('Escape');
      out.escape = await page.evaluate(() => ({ hidden: document.querySelector('#sugg').hidden, focused: document.activeElement?.id || null }));
      await page.click('#q');
      await page.keyboard.type('flur');
      out.reopened = (await list()).shown;
      await page.mouse.click(640, 600);
      out.outside = (await list()).shown;
      // the table with the same rows
      await page.evaluate(() => window.__bv.S.view !== 'tel' && document.querySelector('#nav [data-view="tel"]').click());
      await page.waitForSelector('#tblock .trow');
      if (await page.$('.fbar [data-clear]')) await page.click('.fbar [data-clear]');
      out.table = await page.evaluate(() => [...document.querySelectorAll('#tblock .trow')].map((r) => `${r.querySelector('.c-g .nm').textContent}|${r.querySelector('.c-s .nm').textContent}|${r.querySelector('.c-v').textContent}`));
      out.tips = await page.evaluate(() => [...new Set([...document.querySelectorAll('#tblock button.ga, #tblock button.pa')].map((b) => b.title))].sort());
      await page.click('#fq');
      await page.keyboard.type('Küche');
      out.fsugg = await page.evaluate(() => [...document.querySelectorAll('#fsugg .sg-l')].map((e) => e.textContent));
      out.injected = await page.evaluate(() => ({ xss: window.__xss ?? null, img: document.querySelectorAll('#view img, #sugg img').length, b: document.querySelectorAll('#view b.x, #sugg b.x').length }));
      return out;
    });
  },
};

const [name, arg] = process.argv.slice(2);
const out = await scenarios[name](JSON.parse(arg ?? '{}'));
process.stdout.write(`${JSON.stringify(out)}\n`);
process.exit(0);
