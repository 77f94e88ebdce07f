// Speed of the overview and the telegram view on the seeded 1,000,000-telegram plant.
// In node: liveTopHtml (first call after an analysis, and again) and applyFilter.
// In headless Chromium (Debian's), with the page served by the stand-in collector of the e2e tests
// on 127.0.0.1: a filter change up to the painted rows, one scroll frame, script time while the
// overview stands idle (the 400 ms chart check), and the live stream at 50 telegrams/s.
// Run: TZ=Europe/Vienna node bench/web/live_bench.mjs [--rows 1000000]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { genPlant } from './gen.mjs';
import { S } from '../../collector/web/src/shell/state.js';
import { runAnalyse } from '../../collector/web/src/shell/analyse.js';
import { liveTopHtml } from '../../collector/web/src/live/overview.js';
import { applyFilter, tokenFrom } from '../../collector/web/src/table/filter.js';
import { initialFilter } from '../../collector/web/src/shell/state.js';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const E2E = join(ROOT, 'collector/tests/e2e');
const { chromium } = createRequire(join(E2E, 'package.json'))('playwright-core');
const { startFake, row } = await import(join(E2E, 'fake_collector.mjs'));
const opt = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const ROWS = +opt('rows', 1000000);
const ms = (v) => `${v.toFixed(1)} ms`;
const stats = (a) => {
  const s = [...a].sort((x, y) => x - y);
  return `median ${ms(s[s.length >> 1])}, max ${ms(s.at(-1))}`;
};

const PLANT = { seed: 7, telegrams: ROWS, addresses: 3000, senders: 400, days: 14, gaps: 4 };

// ---------------------------------------------------------------- Chromium
const dir = mkdtempSync(join(tmpdir(), 'bv-live-'));
execFileSync('node', ['build.mjs', '--out', join(dir, 'page')], { cwd: join(ROOT, 'collector/web'), stdio: 'ignore' });
const fake = await startFake({ page: join(dir, 'page', 'index.html'), status: { connection: { state: 'connected', host: '127.0.0.1', layer: 'busmon' } } });
fake.rows.push(row(ROWS + 100)); // live rows follow the plant's ids
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
try {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await ctx.newPage();
  page.setDefaultTimeout(600000);
  page.on('crash', () => console.log('page crashed'));
  page.on('pageerror', (e) => console.log('page error', String(e)));
  await page.goto(fake.url);
  await page.waitForFunction(() => window.__bv !== undefined);
  // the plant is made inside the page: a million rows need not cross the wire
  await page.addScriptTag({ type: 'module', content: `${readFileSync(join(ROOT, 'bench/web/gen.mjs'), 'utf8')}\nwindow.__gen = genPlant;` });
  await page.waitForFunction(() => window.__gen !== undefined);
  await page.evaluate((o) => { const p = window.__gen(o); window.__bv.openPlant(p.project, p.rows, 'bench'); }, PLANT);
  await page.waitForTimeout(10000); // the plant is saved into the browser's storage meanwhile
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Performance.enable');
  const scriptMs = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ScriptDuration').value * 1000;

  // overview: drawing it, then idle
  const draw = await page.evaluate(() => {
    const out = [];
    for (let k = 0; k < 3; k++) {
      document.querySelector('#nav [data-view="abw"]').click();
      const t0 = performance.now();
      document.querySelector('#nav [data-view="live"]').click();
      out.push(performance.now() - t0);
    }
    return out;
  });
  console.log(`chromium: overview drawn ${stats(draw)}`);
  await page.waitForTimeout(1000);
  const s0 = await scriptMs();
  await page.waitForTimeout(4000);
  console.log(`chromium: script time while the overview stands idle for 4 s: ${ms((await scriptMs()) - s0)} (chart check every 400 ms, status poll)`);

  // live stream at 50 telegrams/s for 10 s
  const sizes = [];
  for (let k = 0; k < 500; k++) {
    fake.store(1);
    await new Promise((r) => { setTimeout(r, 20); });
    if (k % 25 === 0) sizes.push(await page.evaluate(() => document.querySelectorAll('#liveStream .srow').length));
  }
  const streamMax = await page.evaluate(() => document.querySelectorAll('#liveStream .srow').length);
  console.log(`chromium: live stream at 50/s: rows in the stream at most ${Math.max(...sizes, streamMax)} (now ${streamMax})`);

  // telegram view: filter change to painted rows, scroll frames
  await page.evaluate(() => document.querySelector('#nav [data-view="tel"]').click());
  await page.waitForSelector('#tblock .trow');
  const tel = await page.evaluate(() => {
    const filter = [];
    for (const k of ['R', 'R', 'A', 'A', 'W', 'W']) {
      const b = document.querySelector(`[data-type="${k}"]`);
      const t0 = performance.now();
      b.click();
      void document.querySelector('#tblock').offsetHeight; // laid out
      filter.push(performance.now() - t0);
    }
    const list = document.querySelector('#tlist');
    // a frame: the scroll handler and the layout it causes
    const frame = (top) => {
      list.scrollTop = top;
      const t0 = performance.now();
      list.dispatchEvent(new Event('scroll'));
      void list.firstElementChild.offsetHeight;
      return performance.now() - t0;
    };
    const wheel = [];
    for (let k = 0; k < 200; k++) wheel.push(frame(list.scrollHeight / 3 + k * 60));
    const jumps = [];
    for (let k = 0; k < 100; k++) jumps.push(frame((((k * 7919) % 1000) / 1000) * list.scrollHeight));
    return { filter, wheel, jumps, rows: document.querySelectorAll('.trow').length };
  });
  console.log(`chromium: filter change to painted rows ${stats(tel.filter)}`);
  console.log(`chromium: one scroll frame, 60 px steps ${stats(tel.wheel)}; jumps anywhere ${stats(tel.jumps)}; ${tel.rows} row elements`);
  await ctx.close();
} finally {
  await browser.close();
  await fake.close();
  rmSync(dir, { recursive: true, force: true });
}

// ---------------------------------------------------------------- node (after Chromium: the analysis marks the rows)
{
  const plant = genPlant(PLANT);
  S.project = plant.project;
  S.tel = plant.rows;
  await runAnalyse(() => {}, { sliceMs: 1e9 });
  const first = [];
  const again = [];
  for (let k = 0; k < 5; k++) {
    S.R = { ...S.R }; // a fresh analysis result: the series is made anew
    let t0 = performance.now();
    liveTopHtml();
    first.push(performance.now() - t0);
    t0 = performance.now();
    liveTopHtml();
    again.push(performance.now() - t0);
  }
  console.log(`node: liveTopHtml after an analysis ${stats(first)}; unchanged ${stats(again)}`);
  const filt = [];
  for (const text of ['-1/2', '1.1', 'GA', '!1/0/1']) {
    const t0 = performance.now();
    const rows = applyFilter(S.R, { ...initialFilter(), tokens: [tokenFrom(text)] }, S.project);
    filt.push(performance.now() - t0);
    if (!rows.length && text !== 'GA') console.log(`  (${text}: no rows)`);
  }
  console.log(`node: applyFilter over ${ROWS} rows ${stats(filt)}`);
}

