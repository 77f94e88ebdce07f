// The analysis in headless Chromium (Debian's) on the seeded 1,000,000-telegram plant: the plant is
// opened through window.__bv.openPlant; reported are openPlant until the result is in S, analyse
// alone (S.analyseMs), the longest task and the JS heap after a garbage collection. Only loopback
// is used; no interface.
// Run: node bench/web/analyse_chromium.mjs [--rows 1000000] [--runs 3] [--collector build/bv-collector]
import { genPlant } from './gen.mjs';
import { heapMiB, launchChromium, opt, startCollector } from './collector.mjs';

const ROWS = +opt('rows', 1000000);
const RUNS = +opt('runs', 3);

const col = await startCollector({ prefix: 'bv-analyse-' });
try {
  const p = genPlant({ seed: 7, telegrams: ROWS, addresses: 3000, senders: 400, days: 14, gaps: 4 });
  const browser = await launchChromium();
  for (let run = 1; run <= RUNS; run++) {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    page.setDefaultTimeout(600000);
    await page.clock.setFixedTime(p.rows[p.rows.length - 1].t + 60e3);
    await page.goto(`${col.url}/`);
    await page.waitForFunction(() => window.__bv !== undefined);
    // the rows go over in parts: one message of a million rows is too large
    await page.evaluate((project) => { window.__plant = { project, rows: [] }; }, p.project);
    for (let i = 0; i < p.rows.length; i += 50000) {
      await page.evaluate((part) => { for (const r of part) window.__plant.rows.push(r); }, p.rows.slice(i, i + 50000));
    }
    const r = await page.evaluate(async () => {
      const tasks = [];
      const obs = new PerformanceObserver((l) => { for (const e of l.getEntries()) tasks.push(e.duration); });
      obs.observe({ type: 'longtask' });
      const done = new Promise((ok) => document.addEventListener('bv:analysed', ok, { once: true }));
      const t0 = performance.now();
      window.__bv.openPlant(window.__plant.project, window.__plant.rows, 'bench');
      await done;
      const open = performance.now() - t0;
      await new Promise((ok) => setTimeout(ok, 500));
      obs.disconnect();
      const S = window.__bv.S;
      delete window.__plant;
      return { open, analyseMs: S.analyseMs, longest: Math.max(0, ...tasks), devs: S.devs.length, gaps: S.gaps.length };
    });
    const heap = await heapMiB(ctx, page);
    console.log(`run ${run}: ${ROWS} rows: openPlant ${r.open.toFixed(0)} ms, analyse alone ${r.analyseMs.toFixed(0)} ms, `
      + `longest task ${r.longest.toFixed(0)} ms; ${r.devs} deviations, ${r.gaps} gaps; JS heap ${heap.toFixed(0)} MiB`);
    await ctx.close();
  }
  await browser.close();
} finally {
  await col.stop();
}
