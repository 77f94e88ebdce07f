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

  // Notes of an older page inside the project document are taken over once, only while the
  // collector has none.
  async old_notes({ page: file }) {
    const out = {};
    for (const [name, have] of [['empty', {}], ['has_notes', { 'rec:cycle:1/1/1': { st: 'ign', at: 5 } }]]) {
      const fake = await startFake({ page: file });
      fake.oldNotes = { 'sizes:1/2/3': { st: 'ok', at: 1 } };
      fake.notes = { ...have };
      try {
        out[name] = await withContext({}, async (ctx, errors) => {
          const page = await newPage(ctx);
          await page.goto(fake.url);
          await ready(page);
          return { errors, patches: fake.count('PATCH /api/notes'), notes: fake.notes };
        });
      } finally {
        await fake.close();
      }
    }
    return out;
  },

  // The interface description is looked up once per host within 300 s.
  async dev_lookup({ page: file }) {
    const fake = await startFake({ page: file, status: {
      connection: { state: 'connected', host: '10.1.2.3', port: 3671, mode: 'busmon', layer: 'busmon' },
    } });
    try {
      return await withContext({}, async (ctx, errors) => {
        const page = await newPage(ctx);
        await page.clock.install();
        await page.goto(fake.url);
        await ready(page);
        await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
        const searches = () => fake.requests.filter((r) => r.startsWith('/api/search')).length;
        const pollN = () => fake.count('/api/status') - 1;
        // a lookup follows a poll's answer: wait until the page has sent nothing for half a second
        const quiet = async () => {
          for (let n = -1; n !== fake.requests.length;) {
            n = fake.requests.length;
            await new Promise((r) => setTimeout(r, 500));
          }
        };
        const seen = [];
        for (const target of [1, 2, 99, 100, 101, 102]) { // polls 3 s apart: 300 s after poll 1 is poll 101
          while (pollN() < target) {
            const n = pollN();
            await page.clock.runFor(3000);
            await until(() => pollN() > n, 'a poll');
          }
          await quiet();
          seen.push(searches());
        }
        fake.devices = [{ host: '10.1.2.3', pa: '1.1.250', name: 'IP-Schnittstelle' }];
        while (pollN() < 202) {
          const n = pollN();
          await page.clock.runFor(3000);
          await until(() => pollN() > n, 'a poll');
        }
        await quiet();
        const found = searches();
        for (let k = 0; k < 110; k++) await page.clock.runFor(3000);
        await until(() => pollN() >= 312, 'the polls');
        return { errors, seen, found, after: searches(), query: fake.requests.find((r) => r.startsWith('/api/search')) };
      });
    } finally {
      await fake.close();
    }
  },

  // Against the real collector (recording from knxd): history without other services, live rows,
  // a socket closed by the driver, a collector restart on the same port.
  async live({ url }) {
    return withContext({}, async (ctx, errors) => {
      await ctx.addInitScript(() => {
        // every socket the page opens, so the driver can close one
        const WS = window.WebSocket;
        window.sockets = [];
        function Recorded(url, protocols) {
          const ws = protocols === undefined ? new WS(url) : new WS(url, protocols);
          window.sockets.push(ws);
          return ws;
        }
        Recorded.prototype = WS.prototype;
        for (const k of ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED']) Recorded[k] = WS[k];
        window.WebSocket = Recorded;
      });
      const page = await newPage(ctx);
      await page.clock.install();
      await page.goto(`${url}/`);
      await ready(page);
      const stored = async () => (await (await fetch(`${url}/api/telegrams?limit=1000000`)).json()).rows;
      const keptIds = async () => (await stored()).filter((r) => r.g && 'WRA'.includes(r.a)).map((r) => r.id);
      const out = { errors };
      const check = async (what) => {
        const want = await keptIds();
        await waitLastId(page, want.at(-1));
        out[what] = { want, got: await telIds(page) };
      };
      await check('history');
      const sockets = () => page.evaluate(() => window.sockets.map((w) => w.readyState));
      await page.waitForFunction(() => window.sockets.length === 1 && window.sockets[0].readyState === 1);
      await ask('write', { n: 3 });
      await check('live');
      // The driver closes the page's socket; rows stored meanwhile come with the reconnect.
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      await page.evaluate(() => window.sockets[0].close());
      await page.waitForFunction(() => window.sockets[0].readyState === 3);
      await ask('write', { n: 2 });
      out.closed = await sockets();
      await page.clock.runFor(3000);
      await page.waitForFunction(() => window.sockets.length === 2);
      await check('reconnect');
      // The collector restarts on the same port.
      await ask('restart');
      await ask('write', { n: 2 });
      await page.waitForFunction(() => window.sockets[1].readyState === 3);
      for (let k = 0; k < 5 && !(await sockets()).includes(1); k++) {
        await page.clock.runFor(3000);
        await new Promise((r) => setTimeout(r, 300));
      }
      await check('restart');
      await ask('write', { n: 1 });
      await check('after');
      return out;
    });
  },

  // A plant with more rows in the last 30 days than the history holds: the newest are kept.
  async big({ url }) {
    return withContext({}, async (ctx, errors) => {
      const page = await newPage(ctx);
      page.setDefaultTimeout(240000);
      await page.goto(`${url}/`);
      await ready(page);
      await page.waitForFunction(() => window.__bv.S.tel.length > 0);
      return {
        errors,
        ...(await page.evaluate(() => {
          const tel = window.__bv.S.tel;
          let steps = 0;
          let maxGap = 0;
          for (let i = 1; i < tel.length; i++) {
            if (tel[i].id !== tel[i - 1].id + 1) steps++;
            maxGap = Math.max(maxGap, tel[i].t - tel[i - 1].t);
          }
          return { n: tel.length, first: tel[0].id, last: tel.at(-1).id, steps, maxGap, gaps: window.__bv.S.gaps.filter((g) => !g.open).length };
        })),
      };
    });
  },

  // Each plant of one collector keeps its own slot in the browser.
  async two_plants({ url, base }) {
    return withContext({}, async (ctx, errors) => {
      const out = { errors };
      for (const [b, name] of [['', 'Haus'], [base, 'Zweite']]) {
        const page = await newPage(ctx);
        await page.goto(`${url}${b}/`);
        await ready(page);
        await page.evaluate((n) => window.__bv.openPlant({ name: n, source: 'ets' }, [], ''), name);
        await until(async () => (await idbSlot(page, b ? `current:${b}` : 'current'))?.col, 'the saved plant');
      }
      const page = await newPage(ctx);
      await page.goto(`${url}/`);
      await ready(page);
      for (const key of ['current', `current:${base}`]) {
        const v = await idbSlot(page, key);
        out[key] = v && { name: v.project?.name, col: v.col };
      }
      for (const b of ['', base]) out[`collector${b}`] = (await (await fetch(`${url}${b}/api/project`)).json()).project.name;
      return out;
    });
  },

  // A browser without IndexedDB and localStorage: the plant, its recording and notes still work.
  async no_storage({ url }) {
    return withContext({}, async (ctx, errors) => {
      await ctx.addInitScript(() => {
        const refuse = { get() { throw new DOMException('denied', 'SecurityError'); } };
        Object.defineProperty(window, 'indexedDB', refuse);
        Object.defineProperty(window, 'localStorage', refuse);
      });
      const page = await newPage(ctx);
      await page.goto(`${url}/`);
      await ready(page);
      await page.waitForFunction(() => window.__bv.S.tel.length > 0);
      await page.evaluate(() => document.querySelector('#view').insertAdjacentHTML('beforeend',
        '<div class="dv" data-key="rec:cycle:1/1/1"><button type="button" data-st="ok">x</button></div>'));
      await page.locator('.dv button').click();
      const notes = async () => (await (await fetch(`${url}/api/notes`)).json());
      await until(async () => (await notes())['rec:cycle:1/1/1'], 'the note on the collector');
      return {
        errors, project: await page.evaluate(() => window.__bv.S.project?.name),
        tel: await page.evaluate(() => window.__bv.S.tel.length), note: (await notes())['rec:cycle:1/1/1'],
      };
    });
  },

  // The plant is reset while a page shows it: with a new project on the collector the page reads
  // the new recording; without one it forgets the plant, and another browser that still holds
  // the plant does not bring it back.
  async reset({ url }) {
    return withContext({}, (other) => withContext({}, async (ctx, errors) => {
      const out = { errors };
      const look = async (p) => {
        await p.goto(`${url}/`);
        await ready(p);
        return { project: await p.evaluate(() => window.__bv.S.project?.name ?? null), slot: await idbSlot(p, 'current') };
      };
      // The other browser imported the plant (which saved it there and on the collector).
      const first = await newPage(other);
      await look(first);
      await first.evaluate(() => window.__bv.openPlant({ name: 'Haus', source: 'ets' }, [], ''));
      await until(async () => (await idbSlot(first, 'current'))?.col, 'the saved plant');
      out.other_before = (await idbSlot(first, 'current')).col;
      await first.close();

      const page = await newPage(ctx);
      await page.clock.install();
      await page.goto(`${url}/`);
      await ready(page);
      await page.waitForFunction(() => window.__bv.S.tel.length >= 6);
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      out.before = await telIds(page);
      await ask('reset', { project: true, rows: 2 });
      await page.clock.runFor(3000);
      await page.waitForFunction(() => window.__bv.S.tel.length === 2 && window.__bv.S.tel[0].id === 1);
      out.anew = await telIds(page);
      out.anew_project = await page.evaluate(() => window.__bv.S.project.name);
      await ask('reset', { project: false, rows: 0 });
      const reloaded = page.waitForEvent('load');
      await page.clock.runFor(3000);
      await reloaded;
      await ready(page);
      out.after = { project: await page.evaluate(() => window.__bv.S.project), slot: await idbSlot(page, 'current') };
      const again = await newPage(other);
      out.other_after = await look(again);
      out.project_status = (await fetch(`${url}/api/project`)).status;
      return out;
    }));
  },
};

const [name, arg] = process.argv.slice(2);
const result = await scenarios[name](JSON.parse(arg ?? '{}'));
process.stdout.write(`${JSON.stringify(result)}\n`);
process.exit(0);
