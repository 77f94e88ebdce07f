// Loading a plant's history into the page: a collector with N stored telegrams in the last
// 30 days, headless Chromium (Debian's) from navigation until the last row is in S.tel, then the
// JS heap after a garbage collection. Only loopback is used; the collector has no interface.
// Run: node bench/web/history_load.mjs [--rows 1000000] [--runs 3] [--collector build/bv-collector]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = createRequire(join(ROOT, 'collector/tests/e2e/package.json'))('playwright-core');
const opt = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const ROWS = +opt('rows', 1000000);
const RUNS = +opt('runs', 3);
const EXE = resolve(opt('collector', join(ROOT, 'build/bv-collector')));

const dir = mkdtempSync(join(tmpdir(), 'bv-histload-'));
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
const url = `http://127.0.0.1:${port}`;

try {
  const start = Date.now() - 29 * 86400000;
  const step = Math.floor((29 * 86400000) / ROWS);
  execFileSync('sqlite3', [env.BV_DB,
    `WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<${ROWS - 1}) `
    + 'INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) '
    + `SELECT (${start}+i*${step})*1000, 2, 4353+(i%400), 2048+(i%3000), 1, 2, NULL, `
    + "randomblob(2), 6, 0, NULL FROM k;"]);
  const put = await fetch(`${url}/api/project`, {
    method: 'PUT', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ version: 1, savedAt: Date.now(), project: { name: 'Bench' } }),
  });
  if (!put.ok) throw new Error(`PUT /api/project: ${put.status}`);

  // The collector's share: the same pages read and parsed in node, without the page.
  {
    const t0 = performance.now();
    let since = 0;
    let n = 0;
    for (;;) {
      const r = await (await fetch(`${url}/api/telegrams?since_id=${since}&from_ms=${start}&limit=200000`)).json();
      n += r.rows.length;
      if (r.rows.length < 200000) break;
      since = r.rows.at(-1).id;
    }
    console.log(`node: ${n} rows in pages of 200,000 fetched and parsed in ${(performance.now() - t0).toFixed(0)} ms`);
  }
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
  for (let run = 1; run <= RUNS; run++) {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    page.setDefaultTimeout(600000);
    const t0 = performance.now();
    await page.goto(`${url}/`);
    await page.waitForFunction((n) => window.__bv?.S.tel.length === n, ROWS, { polling: 20 });
    const ms = performance.now() - t0;
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    console.log(`run ${run}: ${ROWS} rows from navigation to the last row in S.tel in ${ms.toFixed(0)} ms; `
      + `JS heap ${(usedSize / 2 ** 20).toFixed(0)} MiB`);
    await ctx.close();
  }
  await browser.close();
} finally {
  col.kill('SIGTERM');
  await new Promise((r) => col.on('exit', r));
  rmSync(dir, { recursive: true, force: true });
}
