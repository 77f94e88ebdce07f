// The analysis in headless Chromium (Debian's) on the seeded 1,000,000-telegram plant: the plant is
// opened through window.__bv.openPlant; reported are openPlant, analyse alone (S.analyseMs), the
// longest task and the JS heap after a garbage collection. Only loopback is used; no interface.
// Run: node bench/web/analyse_chromium.mjs [--rows 1000000] [--runs 3] [--collector build/bv-collector]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { genPlant } from './gen.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = createRequire(join(ROOT, 'collector/tests/e2e/package.json'))('playwright-core');
const opt = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const ROWS = +opt('rows', 1000000);
const RUNS = +opt('runs', 3);
const EXE = resolve(opt('collector', join(ROOT, 'build/bv-collector')));

const dir = mkdtempSync(join(tmpdir(), 'bv-analyse-'));
execFileSync('node', ['build.mjs', '--out', join(dir, 'page')], { cwd: join(ROOT, 'collector/web'), stdio: 'ignore' });
const env = {
  PATH: process.env.PATH, HOME: dir, XDG_DATA_HOME: dir, XDG_STATE_HOME: dir, XDG_CONFIG_HOME: dir,
  BV_DB: join(dir, 'collector.db'), BV_PORT: '0', BV_BIND: '127.0.0.1', BV_SERVICE_DRYRUN: '1', BV_FRESH: '1',
  BV_UI: join(dir, 'page', 'index.html'),
};
const col = spawn(EXE, [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
const port = await new Promise((ok, fail) => {
  let text = '';
  col.stdout.on('data', (b) => {
    text += b;
    const m = /BV_LISTENING (\d+)/.exec(text);
    if (m && text.includes('Oberfläche: http://')) ok(+m[1]);
  });
  col.on('exit', () => fail(new Error(`collector ended:\n${text}`)));
});

try {
  const p = genPlant({ seed: 7, telegrams: ROWS, addresses: 3000, senders: 400, days: 14, gaps: 4 });
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  for (let run = 1; run <= RUNS; run++) {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    page.setDefaultTimeout(600000);
    await page.clock.setFixedTime(p.rows[p.rows.length - 1].t + 60e3);
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.waitForFunction(() => window.__bv !== undefined);
    await page.evaluate((plant) => { window.__plant = plant; }, { project: p.project, rows: p.rows });
    const r = await page.evaluate(async () => {
      const tasks = [];
      const obs = new PerformanceObserver((l) => { for (const e of l.getEntries()) tasks.push(e.duration); });
      obs.observe({ type: 'longtask' });
      const t0 = performance.now();
      window.__bv.openPlant(window.__plant.project, window.__plant.rows, 'bench');
      const open = performance.now() - t0;
      await new Promise((ok) => setTimeout(ok, 500));
      obs.disconnect();
      const S = window.__bv.S;
      delete window.__plant;
      return { open, analyseMs: S.analyseMs, longest: Math.max(0, ...tasks), devs: S.devs.length, gaps: S.gaps.length };
    });
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    console.log(`run ${run}: ${ROWS} rows: openPlant ${r.open.toFixed(0)} ms, analyse alone ${r.analyseMs.toFixed(0)} ms, `
      + `longest task ${r.longest.toFixed(0)} ms; ${r.devs} deviations, ${r.gaps} gaps; JS heap ${(usedSize / 2 ** 20).toFixed(0)} MiB`);
    await ctx.close();
  }
  await browser.close();
} finally {
  col.kill('SIGTERM');
  await new Promise((r) => col.on('exit', r));
  rmSync(dir, { recursive: true, force: true });
}
