// Drives Debian's chromium through the page's collector client for test_page_client.py.
// Usage: node client_browser.mjs <scenario> '<json argument>'; prints one JSON line with the findings.
// A scenario that needs the test's help (knxd writes, a collector restart) prints a line
// {"ask": …} and waits for one answer line on standard input.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { startFake } from './fake_collector.mjs';

const FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
];

const answers = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
async function ask(what, arg = {}) {
  process.stdout.write(`${JSON.stringify({ ask: what, ...arg })}\n`);
  const { value } = await answers.next();
  return JSON.parse(value);
}

async function withContext(opts, fn) {
  const profile = mkdtempSync(join(tmpdir(), 'bv-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: FLAGS, locale: 'de-DE',
    viewport: { width: 1440, height: 900 },
  });
  const errors = [];
  ctx.on('weberror', (e) => errors.push(String(e.error())));
  try {
    return await fn(ctx, errors);
  } finally {
    await ctx.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

async function newPage(ctx) {
  const page = ctx.pages().find((p) => p.url() === 'about:blank') ?? await ctx.newPage();
  page.setDefaultTimeout(30000);
  return page;
}

const ready = (page) => page.waitForFunction(() => window.__bv !== undefined);
const telIds = (page) => page.evaluate(() => window.__bv.S.tel.map((r) => r.id));
const waitTel = (page, n) => page.waitForFunction((k) => window.__bv?.S.tel.length >= k, n);
const waitLastId = (page, id) => page.waitForFunction((k) => window.__bv?.S.tel.at(-1)?.id >= k, id);
const analyses = (page) => page.evaluate(() => window.analysed);
const countAnalyses = (ctx) => ctx.addInitScript(() => {
  window.analysed = 0;
  document.addEventListener('bv:analysed', () => { window.analysed++; });
});
const idbSlot = (page, key) => page.evaluate((k) => new Promise((resolve) => {
  const rq = indexedDB.open('busvane', 1);
  rq.onupgradeneeded = () => rq.result.createObjectStore('kv');
  rq.onsuccess = () => {
    const g = rq.result.transaction('kv').objectStore('kv').get(k);
    g.onsuccess = () => { resolve(g.result ?? null); rq.result.close(); };
  };
}), key);
const idbPut = (page, key, value) => page.evaluate(([k, v]) => new Promise((resolve) => {
  const rq = indexedDB.open('busvane', 1);
  rq.onupgradeneeded = () => rq.result.createObjectStore('kv');
  rq.onsuccess = () => {
    const tx = rq.result.transaction('kv', 'readwrite');
    tx.objectStore('kv').put(v, k);
    tx.oncomplete = () => { rq.result.close(); resolve(); };
  };
}), [key, value]);
const until = async (cond, what) => {
  for (let k = 0; k < 400; k++) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
};

const scenarios = {
  // Lag notice, then batches while the catch-up answer is held back.
  async lag({ page: file }) {
    const fake = await startFake({ page: file });
    try {
      fake.store(30);
      fake.store(5, { over: { a: 'X' } });
      fake.store(5, { over: { g: false, d: '1.1.9' } });
      fake.store(10);
      return await withContext({}, async (ctx, errors) => {
        const page = await newPage(ctx);
        await page.goto(fake.url);
        await ready(page);
        await waitLastId(page, 50);
        const history = await telIds(page);
        await until(() => fake.sockets.length === 1, 'the live socket');
        const before = fake.count('/api/telegrams');
        const release = fake.hold();
        fake.store(4, { lost: true });
        fake.send('{"lagged":true}');
        await until(() => fake.count('/api/telegrams') > before, 'the catch-up request');
        fake.store(3);
        fake.store(2);
        release();
        await waitLastId(page, 59);
        fake.store(1);
        await waitLastId(page, 60);
        return { history, ids: await telIds(page), errors };
      });
    } finally {
      await fake.close();
    }
  },

  // A server whose status has no `collector`: the page stays on its own.
  async not_a_collector({ page: file }) {
    const fake = await startFake({ page: file, status: { collector: undefined, ok: true } });
    try {
      return await withContext({}, async (ctx, errors) => {
        const page = await newPage(ctx);
        await page.clock.install();
        await page.goto(fake.url);
        await ready(page);
        await page.clock.runFor(10000);
        return { requests: fake.requests, project: await page.evaluate(() => window.__bv.S.project), errors };
      });
    } finally {
      await fake.close();
    }
  },

  // GET /api/project answers 204: a plant of this browser is taken over once, never again after
  // the collector lost it.
  async take_over({ page: file }) {
    const fake = await startFake({ page: file, project: null });
    try {
      return await withContext({}, async (ctx, errors) => {
        const page = await newPage(ctx);
        const out = { errors };
        await page.goto(fake.url);
        await ready(page);
        out.empty = { project: await page.evaluate(() => window.__bv.S.project), puts: fake.count('PUT /api/project') };
        await idbPut(page, 'current', { project: { name: 'Meine', source: 'ets' }, tel: [], telSource: '' });
        await page.reload();
        await ready(page);
        out.taken = {
          project: await page.evaluate(() => window.__bv.S.project?.name), onCollector: fake.project?.name,
          puts: fake.count('PUT /api/project'), slot: await idbSlot(page, 'current'),
        };
        fake.project = null;
        await page.reload();
        await ready(page);
        out.gone = {
          project: await page.evaluate(() => window.__bv.S.project), onCollector: fake.project,
          puts: fake.count('PUT /api/project'), slot: await idbSlot(page, 'current'),
        };
        return out;
      });
    } finally {
      await fake.close();
    }
  },

  // The page's timers under a paused clock.
  async timers({ page: file }) {
    const fake = await startFake({ page: file });
    try {
      fake.store(3);
      return await withContext({}, async (ctx, errors) => {
        await countAnalyses(ctx);
        const page = await newPage(ctx);
        await page.clock.install();
        await page.goto(fake.url);
        await ready(page);
        await waitLastId(page, 3);
        await until(() => fake.sockets.length === 1, 'the live socket');
        await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
        const out = { errors };
        const step = (ms) => page.clock.runFor(ms);
        // Status poll every 3 s: find a poll within 100 ms, then the next one comes 3 s later.
        const polls = () => fake.count('/api/status');
        let p1 = polls();
        for (let k = 0; k < 40 && polls() === p1; k++) {
          await step(100);
          await new Promise((r) => setTimeout(r, 20));
        }
        await until(() => polls() > p1, 'a poll');
        p1 = polls();
        await step(2899);
        await new Promise((r) => setTimeout(r, 200));
        out.poll_before = polls() - p1;
        await step(101);
        await until(() => polls() === p1 + 1, 'a poll');
        out.poll_at = polls() - p1;
        // Polls counted without the detection's status request.
        const pollN = () => fake.count('/api/status') - 1;
        const logs = () => ['/api/events', '/api/sent', '/api/notes'].map((p) => fake.count(p));
        const l0 = logs();
        while (pollN() < 9) {
          const n = pollN();
          await step(3000);
          await until(() => pollN() > n, 'a poll');
        }
        await new Promise((r) => setTimeout(r, 200));
        out.logs_before_tenth = logs().map((n, k) => n - l0[k]);
        await step(3000);
        await until(() => logs()[2] > l0[2], 'the tenth poll');
        out.logs_at_tenth = logs().map((n, k) => n - l0[k]);
        // Re-analysis: 4 s after new rows when the last analysis was short, 120 s when it was long.
        for (const [ms, wait] of [[50, 4000], [10000, 120000]]) {
          await page.evaluate((v) => { window.__bv.S.analyseMs = v; }, ms);
          const a0 = await analyses(page);
          const last = fake.rows.at(-1).id;
          fake.store(1);
          await waitLastId(page, last + 1);
          await step(wait - 1);
          const early = (await analyses(page)) - a0;
          await step(1);
          out[`analyse_${ms}`] = [early, (await analyses(page)) - a0];
        }
        // A lost socket is opened again after 3 s.
        const sockets = () => fake.requests.filter((r) => r.startsWith('WS ')).length;
        const s0 = sockets();
        for (const ws of fake.sockets) ws.close();
        await page.waitForFunction(() => true);
        await new Promise((r) => setTimeout(r, 300));
        await step(2999);
        const early = sockets() - s0;
        await step(1);
        await until(() => sockets() > s0, 'the reconnect');
        out.reconnect = [early, sockets() - s0];
        return out;
      });
    } finally {
      await fake.close();
    }
  },

  // A pending file while /api/pending-file answers 501; `host` is the address the page uses.
  async pending_file({ page: file, host }) {
    const fake = await startFake({ page: file, host: '0.0.0.0', status: { pendingFile: 'Haus.knxproj' } });
    try {
      return await withContext({}, async (ctx, errors) => {
        const page = await newPage(ctx);
        await page.clock.install();
        await page.goto(`http://${host}:${fake.port}/`);
        await ready(page);
        for (let k = 0; k < 3; k++) await page.clock.runFor(3000);
        await until(() => fake.count('/api/status') >= 4, 'three polls');
        return { fetched: fake.count('/api/pending-file'), polls: fake.count('/api/status'), errors };
      });
    } finally {
      await fake.close();
    }
  },

  // Review states with and without a collector; a PATCH that fails.
  async notes({ page: file }) {
    const out = {};
    for (const collector of [true, false]) {
      const fake = await startFake({ page: file, status: collector ? {} : { collector: undefined } });
      try {
        out[collector ? 'collector' : 'browser'] = await withContext({}, async (ctx, errors) => {
          const page = await newPage(ctx);
          await page.goto(fake.url);
          await ready(page);
          if (!collector) await page.evaluate(() => window.__bv.openPlant({ name: 'Haus' }, [], ''));
          const click = async (st) => {
            await page.evaluate((v) => {
              document.querySelector('#view').insertAdjacentHTML('beforeend',
                `<div class="dv" data-key="sizes:1/2/3"><button type="button" data-st="${v}">x</button></div>`);
            }, st);
            await page.locator('.dv button').last().click();
          };
          await click('fixed');
          const r = { errors };
          if (collector) {
            await until(() => fake.notes['sizes:1/2/3'], 'the PATCH');
            r.stored = fake.notes;
            fake.failNotes = true;
            await click('ok');
            r.toast = await page.locator('.toast').last().textContent();
          } else {
            await page.waitForFunction(() => localStorage.getItem('bv-notes:Haus'));
            r.stored = await page.evaluate(() => JSON.parse(localStorage.getItem('bv-notes:Haus')));
            r.patches = fake.count('PATCH /api/notes');
          }
          return r;
        });
      } finally {
        await fake.close();
      }
    }
    return out;
  },
};

const [name, arg] = process.argv.slice(2);
const result = await scenarios[name](JSON.parse(arg ?? '{}'));
process.stdout.write(`${JSON.stringify(result)}\n`);
process.exit(0);
