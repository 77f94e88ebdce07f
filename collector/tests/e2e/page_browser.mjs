// Drives Debian's chromium through the collector's page for test_page.py.
// Usage: node page_browser.mjs <scenario> '<json argument>'; prints one JSON line with the findings.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
];

// One browser profile per scenario; every request, socket and console error is recorded.
async function withPage(opts, fn) {
  const profile = mkdtempSync(join(tmpdir(), 'bv-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: FLAGS, locale: opts.locale ?? 'de-DE',
    viewport: opts.viewport ?? { width: 1440, height: 900 },
  });
  const seen = { requests: [], fetches: [], sockets: [], errors: [] };
  try {
    const page = ctx.pages()[0] ?? await ctx.newPage();
    page.setDefaultTimeout(20000);
    page.on('request', (r) => {
      if (r.url().startsWith('data:')) return;
      seen.requests.push(r.url());
      if (r.resourceType() === 'fetch') seen.fetches.push(r.url());
    });
    page.on('websocket', (ws) => seen.sockets.push(ws.url()));
    page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(m.text()); });
    page.on('pageerror', (e) => seen.errors.push(String(e)));
    return await fn(page, seen, ctx);
  } finally {
    await ctx.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

const ready = (page) => page.waitForFunction(() => window.__bv !== undefined);

// What the page shows: language, navigation, current view and its placeholder.
const shown = (page) => page.evaluate(() => ({
  lang: document.documentElement.lang,
  nav: !document.querySelector('#nav').hidden,
  navLabels: [...document.querySelectorAll('#nav [data-view] .l')].map((e) => e.textContent),
  view: window.__bv.S.view,
  hash: location.hash,
  placeholder: document.querySelector('#view [data-placeholder]')?.dataset.placeholder ?? null,
  overview: !!document.querySelector('#view #liveTop'),
  text: document.querySelector('#view').innerText,
}));

const scenarios = {
  // Each language copy: navigation and placeholder, no console error, no request elsewhere.
  async copies({ url, langs }) {
    const out = {};
    for (const lang of langs) {
      out[lang] = await withPage({}, async (page, seen) => {
        await page.goto(`${url}/?sl=${lang}`);
        await ready(page);
        return { ...(await shown(page)), requests: seen.requests, errors: seen.errors };
      });
    }
    return out;
  },

  // Fragments at start-up and after the start.
  async fragments({ url, hashes }) {
    const out = {};
    for (const h of hashes) {
      out[h] = await withPage({}, async (page) => {
        await page.goto(`${url}/${h}`);
        await ready(page);
        return shown(page);
      });
    }
    return out;
  },

  // Under a plant base: every fetch and socket the page opens goes below the base.
  async base({ url, base }) {
    return withPage({}, async (page, seen) => {
      await page.goto(`${url}${base}/`);
      await ready(page);
      const injected = await page.evaluate(() => [window.BV_BASE, window.BV_ROOT]);
      const status = await page.evaluate(async () => (await (await fetch('/api/status')).json()).plant);
      await page.evaluate(() => new Promise((resolve) => {
        const ws = new WebSocket(`${location.origin.replace(/^http/, 'ws')}/api/live`);
        ws.onopen = () => { ws.close(); resolve(); };
        ws.onerror = () => resolve();
      }));
      return { injected, status, fetches: seen.fetches, sockets: seen.sockets, errors: seen.errors, ...(await shown(page)) };
    });
  },

  // Outside text (plant title, CSV file name, collector message) stays text; cut-off text gets
  // its tooltip.
  async text_only({ url }) {
    return withPage({}, async (page) => {
      const bad = '<img src=x id=injected onerror="window.__hit=1">';
      await page.route('**/api/status', async (route) => {
        try {
          const r = await route.fetch();
          const st = await r.json();
          st.connection = { ...st.connection, state: 'retrying', host: '10.0.0.9', message: `${bad} · neuer Versuch in 4 s` };
          await route.fulfill({ response: r, json: st });
        } catch {
          /* a poll still on its way when the page closes: its answer has nowhere to go */
        }
      });
      await page.goto(`${url}/#live`);
      await ready(page);
      await page.evaluate((b) => window.__bv.openPlant({ name: `Projekt ${b}`, file: `${b}.knxproj` }, [], `${b}.csv`,
        { plantName: `Haus ${b}`, place: 'Gasse 1' }), bad);
      // a view not built names the recording's source in its placeholder
      await page.evaluate(() => {
        document.querySelector('#nav').insertAdjacentHTML('beforeend', '<button type="button" data-view="unbuilt">x</button>');
        document.querySelector('#nav [data-view="unbuilt"]').click();
      });
      const found = await page.evaluate(() => ({
        injected: document.querySelectorAll('#injected').length,
        hit: window.__hit ?? 0,
        title: document.querySelector('.proj-t').textContent,
        subtitle: document.querySelector('.proj-s').textContent,
        source: document.querySelector('#view').innerText,
        pill: document.querySelector('#connPill').title,
      }));
      // Tooltip: a long plant title cut off in a narrow header.
      await page.setViewportSize({ width: 900, height: 700 });
      await page.evaluate(() => {
        window.__bv.S.project.plantName = 'Ein sehr langer Anlagenname '.repeat(8);
        document.querySelector('.proj-t').textContent = window.__bv.S.project.plantName;
      });
      await page.hover('.proj-t');
      await page.waitForSelector('.cliptip');
      found.tip = await page.textContent('.cliptip');
      await page.mouse.move(1, 1);
      return found;
    });
  },

  // The analysis after opening a plant through window.__bv: deviations, gaps, coverage, cycles.
  async analysis({ url }) {
    const { PLANT_PROJECT, PLANT_ROWS } = await import('../../web/test/analysis_plant.mjs');
    const t0 = PLANT_ROWS[0].t;
    return withPage({}, async (page, seen) => {
      await page.clock.setFixedTime(PLANT_ROWS[PLANT_ROWS.length - 1].t + 60e3);
      await page.goto(url);
      await ready(page);
      const found = await page.evaluate(async ({ project, rows, t0 }) => {
        const bv = window.__bv;
        let fired = false;
        const landed = new Promise((ok) => document.addEventListener('bv:analysed', () => { fired = true; ok(); }, { once: true }));
        bv.openPlant(project, rows, 'analysis.csv');
        await landed;
        const R = bv.S.R;
        return {
          devs: R.devs.map((d) => [d.key, d.grade]),
          gaps: bv.S.gaps.map((g) => [g.from - t0, g.to - t0, g.reason, g.open]),
          coverage: bv.S.coverage,
          recMs: bv.S.recMs,
          fixed: [...R.gaStat.values()].filter((s) => s.fixed).map((s) => [s.a, s.fixed]),
          swapped: fired && bv.S.devs === R.devs && bv.S.analyseMs === R.analyseMs && R.analyseMs > 0,
        };
      }, { project: PLANT_PROJECT, rows: PLANT_ROWS, t0 });
      return { ...found, errors: seen.errors };
    });
  },
};

const [, , name, arg] = process.argv;
const result = await scenarios[name](JSON.parse(arg ?? '{}'));
process.stdout.write(JSON.stringify(result) + '\n');
