// Drives Debian's chromium through the setup page for test_setup_mode.py.
// Usage: node setup_browser.mjs <scenario> '<json argument>'; prints one JSON line with the findings.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
];

async function withBrowser(fn) {
  const profile = mkdtempSync(join(tmpdir(), 'bv-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: FLAGS, locale: 'de-DE',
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

const setupState = (page) => page.evaluate(() => {
  const b = document.getElementById('setup');
  return { disabled: b.disabled, hint: document.getElementById('hint').textContent };
});

const scenarios = {
  // The password rule in the form, the address bar without the token, and Gone after a reload.
  async passwords({ url }) {
    return withBrowser(async (ctx, page) => {
      const out = { cases: [] };
      await page.goto(url);
      await page.waitForSelector('#pw1');
      out.address = page.url();
      out.focused = await page.evaluate(() => document.activeElement && document.activeElement.id);
      out.footer = await page.textContent('#foot');
      const cases = [['', ''], ['abcde', 'abcde'], ['äöüßé', 'äöüßé'], ['abcdef', 'abcdeg'], ['abcdef', ''],
        ['abcdef', 'abcdef'], ['äöüßéè', 'äöüßéè']];
      for (const [a, b] of cases) {
        await page.fill('#pw1', a);
        await page.fill('#pw2', b);
        out.cases.push([a, b, await setupState(page)]);
      }
      await page.reload();
      await page.waitForSelector('#gone');
      out.gone = await page.textContent('#gone');
      return out;
    });
  },

  // Set up with a password, then remove again: the removed view, after which the server quits.
  async flow({ url, password }) {
    return withBrowser(async (ctx, page) => {
      const out = {};
      await page.goto(url);
      await page.fill('#pw1', password);
      await page.fill('#pw2', password);
      await page.click('#setup');
      await page.waitForSelector('#status');
      out.installed = await page.getAttribute('#status', 'data-state');
      out.addresses = await page.$$eval('.addr code', (els) => els.map((e) => e.textContent));
      out.next = await page.getAttribute('#next', 'href');
      await page.click('#remove');
      out.ask = await page.textContent('#confirm p');
      const quit = page.waitForResponse((r) => r.url().endsWith('/api/quit'));
      await page.click('#removeYes');
      await page.waitForSelector('#removed');
      out.removed = await page.textContent('#removed h1');
      out.quit = (await quit).status();
      return out;
    });
  },

  // An older recorder that is installed but not running: the banner, amber, then green once
  // something listens on 8780.
  async installed({ url, port }) {
    return withBrowser(async (ctx, page) => {
      const out = {};
      await page.goto(url);
      await page.waitForSelector('#status');
      out.banner = await page.textContent('#banner span').catch(() => null);
      out.first = await page.getAttribute('#status', 'data-state');
      const server = createServer((s) => s.destroy());
      await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
      try {
        await page.waitForSelector('#status[data-state="running"]', { timeout: 10000 });
        out.then = await page.getAttribute('#status', 'data-state');
        out.heading = await page.textContent('#status h1');
      } finally {
        server.close();
      }
      return out;
    });
  },
};

const [name, arg] = process.argv.slice(2);
const result = await scenarios[name](JSON.parse(arg ?? '{}'));
console.log(JSON.stringify(result));
