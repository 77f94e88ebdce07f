// The group-address view, the drawer of a busy address and the device view in headless Chromium
// (Debian's) on the seeded 1,000,000-telegram plant with 10,000 addresses and 400 senders, one
// address of which carries 200,000 of the telegrams (2-byte floats, so the drawer draws a value
// chart). The built page is opened as a file and the plant through window.__bv.openPlant; reported
// are the first and a second drawing of each (goals: renderGA 150 ms, drawGA 100 ms, renderDev over
// "Alles" 150 ms).
// Run: TZ=Europe/Vienna node bench/web/addr_chromium.mjs [--rows 1000000] [--addresses 10000]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';

const GEN = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'gen.mjs'), 'utf8').replace(/^export /gm, '');
// one address in five rows becomes the busy one: a temperature written by one sender
const genInPage = (opts) => `(() => { ${GEN}; const p = genPlant(${JSON.stringify(opts)});
  const busy = '31/7/200';
  p.project.gas[busy] = { a: busy, name: 'Außentemperatur', path: 'Wetter › Dach', dpt: '9.001', dptRaw: '9.001', links: [], senders: [] };
  for (let i = 0; i < p.rows.length; i += 5) {
    const r = p.rows[i];
    r.d = busy; r.a = 'W'; r.sm = null; r.raw = (0x0c00 + (i % 512)).toString(16).padStart(4, '0');
  }
  window.__plant = p; window.__busy = busy;
  return [p.rows.length, p.rows.at(-1).t]; })()`;

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = createRequire(join(ROOT, 'collector/tests/e2e/package.json'))('playwright-core');
const opt = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const ROWS = +opt('rows', 1000000);
const ADDRS = +opt('addresses', 10000);

const dir = mkdtempSync(join(tmpdir(), 'bv-addr-'));
execFileSync('node', ['build.mjs', '--out', join(dir, 'page')], { cwd: join(ROOT, 'collector/web'), stdio: 'ignore' });
const url = pathToFileURL(join(dir, 'page', 'index.html')).href;
const ms = (x) => `${x.toFixed(0)} ms`;

try {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--js-flags=--expose-gc'] });
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await ctx.newPage();
  page.setDefaultTimeout(600000);
  await page.goto(url);
  await page.waitForFunction(() => window.__bv !== undefined);
  const [n, last] = await page.evaluate(genInPage({ seed: 7, telegrams: ROWS, addresses: ADDRS, senders: 400, days: 14, gaps: 4 }));
  await page.clock.setFixedTime(last + 60e3);
  await page.evaluate(() => { window.__bv.openPlant(window.__plant.project, window.__plant.rows, 'bench'); delete window.__plant; });
  await page.waitForFunction((k) => window.__bv.S.R?.n === k, n);
  const r = await page.evaluate(() => {
    const time = (fn) => { window.gc(); const t0 = performance.now(); fn(); return performance.now() - t0; };
    const nav = (v) => () => document.querySelector(`#nav [data-view="${v}"]`).click();
    const open = () => { const b = document.createElement('button'); b.dataset.ga = window.__busy; document.body.append(b); b.click(); b.remove(); };
    const out = { addresses: window.__bv.S.gaStat.size, busy: window.__bv.S.gaStat.get(window.__busy).n };
    out.ga1 = time(nav('ga'));
    nav('live')();
    out.ga2 = time(nav('ga'));
    out.rows = document.querySelectorAll('#gaTable .arow:not(.ahead)').length;
    const v = document.querySelector('#view'); const h = v.innerHTML;
    out.parse = time(() => { v.innerHTML = h; });
    out.layout = time(() => v.offsetHeight);
    out.gaf = time(() => document.querySelector('[data-gaf="quiet"]').click());
    out.draw1 = time(open);
    document.querySelector('#drawer [data-close]').click();
    out.draw2 = time(open);
    out.chart = !!document.querySelector('#drawer .vchart');
    out.dev1 = time(nav('dev'));
    nav('live')();
    out.dev2 = time(nav('dev'));
    out.devRows = document.querySelectorAll('#view tbody tr').length;
    return out;
  });
  console.log(`${n} rows, ${r.addresses} addresses seen: renderGA ${ms(r.ga1)}, again ${ms(r.ga2)} (${r.rows} rows drawn; parse ${ms(r.parse)}, layout ${ms(r.layout)}, filter quiet ${ms(r.gaf)}); `
    + `drawGA of an address with ${r.busy} telegrams ${ms(r.draw1)}, again ${ms(r.draw2)} (chart: ${r.chart}); `
    + `renderDev over "Alles" ${ms(r.dev1)}, again ${ms(r.dev2)} (${r.devRows} rows)`);
  await browser.close();
} finally {
  rmSync(dir, { recursive: true, force: true });
}
