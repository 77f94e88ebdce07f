// Loading a plant's history into the page: a collector with N stored telegrams in the last
// 30 days, headless Chromium (Debian's) from navigation until the last row is in S.tel, then the
// JS heap after a garbage collection. Only loopback is used; the collector has no interface.
// Run: node bench/web/history_load.mjs [--rows 1000000] [--runs 3] [--collector build/bv-collector]
import { execFileSync } from 'node:child_process';
import { heapMiB, launchChromium, opt, putProject, startCollector } from './collector.mjs';

const ROWS = +opt('rows', 1000000);
const RUNS = +opt('runs', 3);

const col = await startCollector({ prefix: 'bv-histload-' });
try {
  const start = Date.now() - 29 * 86400000;
  const step = Math.floor((29 * 86400000) / ROWS);
  execFileSync('sqlite3', [col.db,
    `WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i<${ROWS - 1}) `
    + 'INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) '
    + `SELECT (${start}+i*${step})*1000, 2, 4353+(i%400), 2048+(i%3000), 1, 2, NULL, `
    + "randomblob(2), 6, 0, NULL FROM k;"]);
  await putProject(col.url, { name: 'Bench' });

  // The collector's share: the same pages read and parsed in node, without the page.
  {
    const t0 = performance.now();
    let since = 0;
    let n = 0;
    for (;;) {
      const r = await (await fetch(`${col.url}/api/telegrams?since_id=${since}&from_ms=${start}&limit=200000`)).json();
      n += r.rows.length;
      if (r.rows.length < 200000) break;
      since = r.rows.at(-1).id;
    }
    console.log(`node: ${n} rows in pages of 200,000 fetched and parsed in ${(performance.now() - t0).toFixed(0)} ms`);
  }
  const browser = await launchChromium();
  for (let run = 1; run <= RUNS; run++) {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    page.setDefaultTimeout(600000);
    const t0 = performance.now();
    await page.goto(`${col.url}/`);
    await page.waitForFunction((n) => window.__bv?.S.tel.length === n, ROWS, { polling: 20 });
    const ms = performance.now() - t0;
    const heap = await heapMiB(ctx, page);
    console.log(`run ${run}: ${ROWS} rows from navigation to the last row in S.tel in ${ms.toFixed(0)} ms; `
      + `JS heap ${heap.toFixed(0)} MiB`);
    await ctx.close();
  }
  await browser.close();
} finally {
  await col.stop();
}
