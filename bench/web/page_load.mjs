// Navigation to the drawn overview with the seeded plant stored in a collector: 3,000 addresses
// with skewed weights, 400 senders, a fifth cyclic, a few gaps, ending a minute ago. Headless
// Chromium (Debian's) loads the page, reads the recording page by page, analyses it and draws the
// overview; reported are that time, the analysis alone (S.analyseMs), the longest task, the JS
// heap after a garbage collection and the renderer's resident memory. With --profile FILE the first
// run is recorded with the CPU profiler, with --trace FILE as a trace; --log 1 prints when each
// request went out and came back. Only loopback is used; the collector has no interface.
// Run: node bench/web/page_load.mjs [--rows 1000000] [--runs 3] [--collector build/bv-collector]
//      [--profile out.cpuprofile] [--trace out.json] [--log 1] [--web another/checkout/collector/web]
import { writeFileSync } from 'node:fs';
import { genPlant } from './gen.mjs';
import { launchChromium, memoryMiB, opt, putProject, startCollector, writeRecording } from './collector.mjs';

const ROWS = +opt('rows', 1000000);
const RUNS = +opt('runs', 3);
const PROFILE = opt('profile', '');
const TRACE = opt('trace', '');

const col = await startCollector({ prefix: 'bv-pageload-' });
try {
  const g0 = performance.now();
  const days = 14;
  const p = genPlant({ seed: 7, telegrams: ROWS, addresses: 3000, senders: 400, days, gaps: 4, start: Date.now() - days * 864e5 - 60e3 });
  writeRecording(col.db, p.rows, p.events);
  await putProject(col.url, { ...p.project, name: 'Bench' });
  console.log(`${p.rows.length} rows generated and stored in ${(performance.now() - g0).toFixed(0)} ms`);

  const browser = await launchChromium();
  for (let run = 1; run <= RUNS; run++) {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    page.setDefaultTimeout(600000);
    await page.addInitScript(() => {
      // when each history page was asked for, answered and parsed
      window.__log = [];
      const log = (what) => window.__log.push([what, Math.round(performance.now())]);
      const fetch0 = window.fetch;
      window.fetch = async (url, o) => {
        const name = String(url).replace(/\?.*since_id=(\d+).*/, ' $1').replace(/^.*\/api\//, '');
        log(`ask ${name}`);
        const r = await fetch0(url, o);
        log(`head ${name}`);
        return r;
      };
      const json0 = Response.prototype.json;
      Response.prototype.json = async function json() {
        const v = await json0.call(this);
        log('parsed');
        return v;
      };
      document.addEventListener('bv:analysed', () => log('analysed'));
      window.__tasks = [];
      new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__tasks.push([e.duration, e.startTime]); })
        .observe({ type: 'longtask', buffered: true });
      window.__drawn = new Promise((ok) => {
        document.addEventListener('bv:analysed', () => {
          requestAnimationFrame(() => setTimeout(() => ok(performance.now()), 0));
        }, { once: true });
      });
    });
    const cdp = run === 1 && PROFILE ? await ctx.newCDPSession(page) : null;
    if (cdp) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
    }
    if (run === 1 && TRACE) await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'blink', 'loading'] });
    const t0 = performance.now();
    await page.goto(`${col.url}/`);
    const drawnAt = await page.evaluate(() => window.__drawn);
    const ms = performance.now() - t0;
    if (run === 1 && TRACE) writeFileSync(TRACE, await browser.stopTracing());
    if (cdp) {
      const { profile } = await cdp.send('Profiler.stop');
      writeFileSync(PROFILE, JSON.stringify(profile));
    }
    await page.waitForFunction(() => window.__bv !== undefined);
    const r = await page.evaluate(() => {
      const S = window.__bv.S;
      return {
        rows: S.tel.length, analyseMs: S.analyseMs, devs: S.devs.length, gaps: S.gaps.length,
        longest: Math.max(0, ...window.__tasks.map((x) => x[0])), log: window.__log,
        tasks: window.__tasks.sort((x, y) => y[0] - x[0]).slice(0, 5).map(([d, at]) => `${d.toFixed(0)} ms at ${at.toFixed(0)}`), view: document.querySelector('#view').childElementCount,
      };
    });
    const mem = await memoryMiB(ctx, page);
    console.log(`run ${run}: ${r.rows} rows: navigation to drawn overview ${ms.toFixed(0)} ms (in page ${drawnAt.toFixed(0)} ms), `
      + `analyse alone ${r.analyseMs.toFixed(0)} ms, longest task ${r.longest.toFixed(0)} ms; ${r.devs} deviations, `
      + `${r.gaps} gaps; JS heap ${mem.heap.toFixed(0)} MiB, renderer ${mem.rss.toFixed(0)} MiB`);
    if (opt('log', '')) console.log(`${r.log.map(([w, t]) => `${t} ${w}`).join('\n')}\nlongest tasks: ${r.tasks.join(', ')}`);
    await ctx.close();
  }
  await browser.close();
} finally {
  await col.stop();
}
