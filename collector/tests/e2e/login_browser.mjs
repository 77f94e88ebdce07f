// Drives Debian's chromium through the login page for test_login_page.py.
// Usage: node login_browser.mjs <scenario> '<json argument>'; prints one JSON line with the findings.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
];

async function withBrowser(fn) {
  const profile = mkdtempSync(join(tmpdir(), 'bv-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: FLAGS, locale: 'en-US',
  });
  try {
    const page = ctx.pages()[0] ?? await ctx.newPage();
    page.setDefaultTimeout(20000);
    return await fn(ctx, page);
  } finally {
    await ctx.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

// Computed colours of the page's parts in the current colour scheme.
function colours(page) {
  return page.evaluate(() => {
    const bg = (sel) => getComputedStyle(document.querySelector(sel)).backgroundColor;
    return {
      body: bg('body'), card: bg('main'), field: bg('#pw'), button: bg('button'),
      text: getComputedStyle(document.body).color,
      muted: getComputedStyle(document.querySelector('p')).color,
      error: getComputedStyle(document.querySelector('#e')).color,
    };
  });
}

const scenarios = {
  // Wrong password, then the right one; colours in both schemes.
  async login({ url, wrong, right }) {
    return withBrowser(async (ctx, page) => {
      const out = {};
      const first = await page.goto(url);
      out.first_status = first.status();
      out.title = await page.title();
      out.lang = await page.evaluate(() => document.documentElement.lang);
      out.focused = await page.evaluate(() => document.activeElement && document.activeElement.id);
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        out[scheme] = await colours(page);
      }
      await page.emulateMedia({ colorScheme: 'light' });

      await page.fill('#pw', wrong);
      const refused = page.waitForResponse((r) => r.url().endsWith('/api/login'));
      await page.click('button');
      out.wrong_status = (await refused).status();
      await page.waitForFunction(() => document.querySelector('#e').textContent !== '');
      out.error_line = await page.textContent('#e');
      out.selected = await page.evaluate(() => {
        const f = document.querySelector('#pw');
        return document.activeElement === f && f.selectionStart === 0 && f.selectionEnd === f.value.length;
      });

      await page.fill('#pw', right);
      const reloaded = page.waitForNavigation();
      await page.press('#pw', 'Enter');
      const nav = await reloaded;
      out.after_status = nav ? nav.status() : null;
      out.after_has_login_form = await page.evaluate(() => document.querySelector('form#f input#pw') !== null);
      out.cookies = (await ctx.cookies()).map((c) => ({ name: c.name, value: c.value, httpOnly: c.httpOnly,
        sameSite: c.sameSite, path: c.path }));
      return out;
    });
  },

  // A page of another origin posts to the collector; the collector's own page does the same.
  async cross_site({ own, foreign }) {
    return withBrowser(async (ctx, page) => {
      const out = {};
      await page.goto(`${foreign}/api/ident`);
      const seen = page.waitForResponse((r) => r.url() === `${own}/api/access-password`);
      await page.evaluate((target) => fetch(target, {
        method: 'POST', mode: 'no-cors', headers: { 'content-type': 'text/plain' }, body: '{"password":"fremd-123"}',
      }).catch(() => null), `${own}/api/access-password`);
      out.foreign_status = (await seen).status();

      await page.goto(`${own}/api/ident`);
      out.own = await page.evaluate(async () => {
        const r = await fetch('/api/access-password', {
          method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"password":"eigenes-123"}',
        });
        return { status: r.status, body: await r.json() };
      });
      return out;
    });
  },
};

const [, , name, arg] = process.argv;
const result = await scenarios[name](JSON.parse(arg ?? '{}'));
process.stdout.write(JSON.stringify(result) + '\n');
