// The recommendations, bus-quality and ETS views in headless Chromium (Debian's) on the seeded
// 1,000,000-telegram plant (3,000 addresses, 400 senders) recorded over 14 and over 365 days. The
// built page is opened as a file and the plant through window.__bv.openPlant; reported are the
// first and a second drawing of each view (the first bus view includes the detection of permanent
// changes), a coupler-dialog click (routing step, dialog rows) and the observation-point choice.
// Run: TZ=Europe/Vienna node bench/web/insights_chromium.mjs [--rows 1000000] [--days 14,365]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';

// The plant is generated inside the page (handing a million rows over from node needs gigabytes).
const GEN = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'gen.mjs'), 'utf8').replace(/^export /gm, '');
const genInPage = (opts) => `(() => { ${GEN}; window.__plant = genPlant(${JSON.stringify(opts)}); `
  + 'return [window.__plant.rows.length, window.__plant.rows.at(-1).t]; })()';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = createRequire(join(ROOT, 'collector/tests/e2e/package.json'))('playwright-core');
const opt = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const ROWS = +opt('rows', 1000000);
const DAYS = opt('days', '14,365').split(',').map(Number);

const dir = mkdtempSync(join(tmpdir(), 'bv-insights-'));
execFileSync('node', ['build.mjs', '--out', join(dir, 'page')], { cwd: join(ROOT, 'collector/web'), stdio: 'ignore' });
const url = pathToFileURL(join(dir, 'page', 'index.html')).href;
const ms = (x) => `${x.toFixed(0)} ms`;

try {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--js-flags=--expose-gc'] });
  for (const days of DAYS) {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await ctx.newPage();
    page.setDefaultTimeout(600000);
    await page.goto(url);
    await page.waitForFunction(() => window.__bv !== undefined);
    const [n, last] = await page.evaluate(genInPage({ seed: 7, telegrams: ROWS, addresses: 3000, senders: 400, days, gaps: 4 }));
    await page.clock.setFixedTime(last + 60e3);
    const r = await page.evaluate(() => {
      // a collection first, so the figures leave out garbage of the generator and earlier steps
      const time = (fn) => { window.gc(); const t0 = performance.now(); fn(); return performance.now() - t0; };
      const nav = (v) => () => document.querySelector(`#nav [data-view="${v}"]`).click();
      const out = {};
      out.open = time(() => window.__bv.openPlant(window.__plant.project, window.__plant.rows, 'bench'));
      delete window.__plant;
      for (const v of ['rec', 'bus', 'ets']) {
        out[`${v}1`] = time(nav(v));
        nav('live')();
        out[`${v}2`] = time(nav(v));
      }
      nav('bus')();
      document.querySelector('[data-topo="open"]').click();
      const box = document.querySelector('#topoRows [data-tdec]');
      out.click = time(() => { box.checked = !box.checked; box.dispatchEvent(new Event('change', { bubbles: true })); });
      out.close = time(() => document.querySelector('[data-topo="done"]').click());
      const sel = document.querySelector('#monLine');
      sel.value = [...sel.options].at(-1).value;
      out.monitor = time(() => sel.dispatchEvent(new Event('change', { bubbles: true })));
      out.changes = document.querySelectorAll('#view .chg').length;
      out.recs = window.__bv.S.recs.length;
      return out;
    });
    console.log(`${n} rows over ${days} days: openPlant ${ms(r.open)}; rec view ${ms(r.rec1)}, again ${ms(r.rec2)}; `
      + `bus view ${ms(r.bus1)} (${r.changes} changes), again ${ms(r.bus2)}; ets view ${ms(r.ets1)}, again ${ms(r.ets2)}; `
      + `coupler click ${ms(r.click)}, closing the dialog ${ms(r.close)}; observation point ${ms(r.monitor)}`);
    await ctx.close();
  }
  await browser.close();
} finally {
  rmSync(dir, { recursive: true, force: true });
}
