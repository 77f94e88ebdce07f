// Drives Debian's chromium through the recommendations, bus-quality and ETS views of a page served
// by the real collector, for test_page_insights.py.
// Usage: node insights_browser.mjs <scenario> '<json argument>'; prints one JSON line with the findings.
import { chromium } from 'playwright-core';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
];

async function withPage(opts, fn) {
  const profile = mkdtempSync(join(tmpdir(), 'bv-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: FLAGS, locale: 'de-DE', acceptDownloads: true,
    viewport: opts.viewport ?? { width: 1280, height: 900 },
  });
  const seen = { errors: [], posts: [] };
  try {
    const page = ctx.pages()[0] ?? await ctx.newPage();
    page.setDefaultTimeout(20000);
    page.on('request', (r) => { if (r.method() !== 'GET') seen.posts.push(`${r.method()} ${new URL(r.url()).pathname}`); });
    // an answer with an error status is reported by the browser too; the page handles those itself
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) seen.errors.push(m.text());
    });
    page.on('pageerror', (e) => seen.errors.push(String(e)));
    return await fn(page, seen);
  } finally {
    await ctx.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

// Markup from the project shows as text: no element made from it, no handler run.
const markup = (page) => page.evaluate(() => ({
  elements: document.querySelectorAll('#view img, #view [onerror]').length,
  ran: window.__hit ?? 0,
  asText: document.querySelector('#view').innerText.includes('<img src=x'),
}));

const show = async (page, v) => {
  await page.click(`#nav [data-view="${v}"]`);
  await page.waitForSelector(`#view .iv`);
};

const patched = (page) => page.waitForResponse((r) => r.request().method() === 'PATCH' && r.url().endsWith('/api/notes'));

const scenarios = {
  async views({ url }) {
    return withPage({}, async (page, seen) => {
      await page.goto(`${url}/`);
      await page.waitForFunction(() => window.__bv !== undefined && window.__bv.S.R && window.__bv.S.tel.length > 0);
      const out = {};

      await show(page, 'rec');
      const entries = () => page.$$eval('#view .dv', (els) => els.map((e) => [e.dataset.key, e.querySelector('.dvh .pill').textContent]));
      const badge = () => page.textContent('#recBadge');
      out.rec = { entries: await entries(), badge: await badge(), markup: await markup(page) };
      const key = 'rec:short:1/1/1';
      await Promise.all([patched(page), page.click(`.dv[data-key="${key}"] [data-st="ok"]`)]);
      await page.waitForSelector(`.dv.done[data-key="${key}"]`);
      out.rec.badgeAfter = await badge();
      await page.click(`.dv[data-key="${key}"] [data-notebtn]`);
      await page.fill('form.noteform input', '  Gewollt <b>so</b>  ');
      await Promise.all([patched(page), page.click('form.noteform button')]);
      out.rec.note = await page.textContent(`.dv[data-key="${key}"] .dvnote`);

      await show(page, 'bus');
      out.bus = await page.evaluate(() => {
        const panel = (title) => [...document.querySelectorAll('#view .panel')].find((p) => p.querySelector('h3')?.textContent.startsWith(title));
        return {
          changes: [...document.querySelectorAll('#view .chg')].map((c) => [c.querySelector('[data-ga]').dataset.ga, c.querySelector('[data-cmpat]')?.textContent ?? null]),
          gaps: [...panel('Aufzeichnung & Lücken').querySelectorAll('tbody tr')].map((tr) => tr.cells[3].textContent),
        };
      });
      await page.click('#view [data-cmpat]');
      out.bus.cmpAt = await page.evaluate(() => window.__bv.S.cmpAt);
      out.bus.markup = await markup(page);
      // the coupler of line 1.1 set not to count down: stored on the collector, and telegrams from
      // line 1.0 are expected one higher at the observation point on line 1.1
      const expected = () => page.$eval('#topoRows tr:first-child td:nth-child(5)', (td) => td.textContent);
      await page.click('#view [data-topo="open"]');
      out.bus.topo = { before: await expected() };
      await Promise.all([patched(page), page.uncheck('[data-tdec="1.1"]')]);
      out.bus.topo.after = await expected();
      await page.click('[data-topo="done"]');
      out.bus.topo.closed = await page.evaluate(() => !document.querySelector('#topoBg'));

      await show(page, 'ets');
      const entry = '[data-etsga="2/1/1"]';
      out.ets = {
        name: await page.inputValue(`${entry} [data-etsname]`),
        dpt: await page.inputValue(`${entry} [data-etsdpt]`),
        markup: await markup(page),
      };
      await Promise.all([patched(page), page.click(`${entry} [data-etsset="ok"]`)]);
      out.ets.exportButton = await page.textContent('[data-etsexport]');
      const download = page.waitForEvent('download', { timeout: 10000 }).catch(() => null);
      const toast = page.waitForSelector('.toast', { timeout: 10000 }).catch(() => null);
      await page.click('[data-etsexport]');
      const got = await Promise.race([download, toast]);
      if (got && typeof got.suggestedFilename === 'function') {
        out.ets.downloaded = { name: got.suggestedFilename(), text: readFileSync(await got.path(), 'utf8') };
      } else {
        out.ets.toast = got ? await got.textContent() : null;
      }
      return { ...out, posts: seen.posts, errors: seen.errors };
    });
  },
};

const [, , name, arg] = process.argv;
const result = await scenarios[name](JSON.parse(arg ?? '{}'));
process.stdout.write(JSON.stringify(result) + '\n');
