// Drives Debian's chromium through the Modbus view, the collector page, the QR dialog, the plant
// menu, new plants and the customer-collector panel for test_page_plants.py and
// test_page_modbus.py. Usage: node plants_browser.mjs <scenario> '<json argument>'; prints one
// JSON line with the findings. A scenario that needs the test's help writes {"ask": …} and waits
// for one answer line on standard input.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const FLAGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'];

const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
async function ask(what, arg = {}) {
  process.stdout.write(`${JSON.stringify({ ask: what, ...arg })}\n`);
  return JSON.parse((await lines.next()).value);
}

// One browser profile per scenario. Dialogs (alert, confirm, prompt) are answered from `dialogs`
// (a list of answers, true accepts with the default) and recorded.
async function withPage(opts, fn) {
  const profile = mkdtempSync(join(tmpdir(), 'bv-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: FLAGS, locale: 'de-DE',
    viewport: opts.viewport ?? { width: 1280, height: 900 },
  });
  const errors = [];
  const dialogs = [];
  const answers = opts.dialogs ?? [];
  try {
    const page = ctx.pages()[0] ?? await ctx.newPage();
    page.setDefaultTimeout(30000);
    page.on('console', (m) => { if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('dialog', async (d) => {
      dialogs.push({ type: d.type(), message: d.message(), value: d.defaultValue() });
      const a = answers.length ? answers.shift() : true;
      if (a === false) await d.dismiss();
      else await d.accept(typeof a === 'string' ? a : undefined);
    });
    const out = await fn(page, ctx);
    return { ...out, errors, dialogs };
  } finally {
    await ctx.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

const ready = (page) => page.waitForFunction(() => window.__bv !== undefined);
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
const text = (page, sel) => page.$eval(sel, (e) => e.innerText.replace(/\s+/g, ' ').trim()).catch(() => null);
const rows = (page, sel) => page.$$eval(`${sel} tbody tr`, (trs) => trs.map((tr) => [...tr.cells].map((c) => (c.querySelector('input')?.value ?? c.innerText).trim())));

const scenarios = {
  // Modbus: scan, SunSpec values, reader with a scale factor, the watch list across a reload, a
  // late SunSpec answer after a device switch, a bad address.
  async modbus({ url }) {
    return withPage({ dialogs: ['Strom', true] }, async (page) => {
      const out = {};
      let hold = null;
      await page.route('**/api/modbus/sunspec', async (route) => {
        const body = JSON.parse(route.request().postData());
        if (hold && body.host === hold.host) {
          hold.seen();
          await hold.released;
          const r = await route.fetch();
          const j = await r.json();
          j.sunspec.models[1].points[0].key = 'SPÄT';
          return route.fulfill({ response: r, json: j });
        }
        return route.continue();
      });
      await page.goto(url);
      await ready(page);
      await page.click('#nav [data-view=mb]');
      await page.waitForSelector('.mbv .mb-devs');
      out.empty = await text(page, '#mbMain');
      await page.click('[data-mb=scan]');
      await page.waitForFunction(() => document.querySelectorAll('.mb-dev').length >= 3);
      out.found = await texts(page, '.mb-dev');
      out.nets = await text(page, '.mb-nets');
      // the SunSpec device: values with units, translated labels
      await page.click('.mb-dev:has-text("10.66.0.7")');
      await page.waitForSelector('.mb-model');
      out.models = await texts(page, '.mb-model h4');
      out.inverter = (await rows(page, '.mb-model:nth-of-type(1) .mb-t')).slice(0, 4);
      out.head = await text(page, '#mbMain .ph h3');
      // a point with scale factor -2 in the reader
      await page.click('.mb-model:nth-of-type(1) tr:has-text("Strom AC") [data-mb=pt]');
      await page.waitForSelector('#mbRes table');
      out.reader = await page.evaluate(() => ({
        addr: document.querySelector('[data-mbf="rd.addr"]').value, factor: document.querySelector('[data-mbf="rd.factor"]').value,
        type: document.querySelector('[data-mbf="rd.type"]').value,
      }));
      out.readRows = await rows(page, '#mbRes');
      await page.click('[data-mb=watchadd]');
      await page.waitForFunction(() => document.querySelector('#mbWatch td.num')?.textContent !== '–' && !!document.querySelector('#mbWatch td.num'));
      out.watch = await rows(page, '#mbWatch');
      // the plain device: the reader alone; word order and factor re-decode without a read
      await page.click('.mb-dev:has-text("10.66.0.12")');
      await page.waitForSelector('[data-mbf="rd.addr"]');
      out.plainTabs = await page.$$eval('[data-mb=tab]', (b) => b.length);
      await page.fill('[data-mbf="rd.addr"]', '0');
      await page.fill('[data-mbf="rd.count"]', '3');
      await page.selectOption('[data-mbf="rd.type"]', 'u32');
      await page.click('[data-mb=read]');
      await page.waitForSelector('#mbRes table');
      out.u32 = await rows(page, '#mbRes');
      const reads = [];
      page.on('request', (r) => { if (r.url().endsWith('/api/modbus/read')) reads.push(r.url()); });
      await page.selectOption('[data-mbf="rd.order"]', 'le');
      await page.fill('[data-mbf="rd.factor"]', '0,5');
      out.u32le = await rows(page, '#mbRes');
      out.readsForRedecode = reads.length;
      await page.fill('[data-mbf="rd.addr"]', '65536');
      await page.click('[data-mb=read]');
      out.badAddr = await text(page, '#mbRes');
      // reload: devices and watch list come back from the collector; the first device's SunSpec
      // read is held while the user switches to the second SunSpec device
      let seen;
      const seenP = new Promise((ok) => { seen = ok; });
      let release;
      hold = { host: '10.66.0.7', seen, released: new Promise((ok) => { release = ok; }) };
      await page.reload();
      await ready(page);
      await page.click('#nav [data-view=mb]');
      await page.waitForFunction(() => document.querySelector('#mbWatch td.num') && document.querySelector('#mbWatch td.num').textContent !== '–');
      out.watchAfterReload = await rows(page, '#mbWatch');
      out.devsAfterReload = await texts(page, '.mb-dev');
      await seenP;
      out.loading = await text(page, '#mbTab');
      await page.fill('[data-mbf="add.host"]', '10.66.0.8');
      await page.fill('[data-mbf="add.port"]', '502');
      await page.fill('[data-mbf="add.unit"]', '126');
      await page.click('[data-mb=add]');
      await page.waitForSelector('.mb-model');
      const late = page.waitForResponse((r) => r.url().endsWith('/api/modbus/sunspec') && JSON.parse(r.request().postData()).host === '10.66.0.7');
      release();
      await (await late).finished(); // the held answer has landed and must be dropped
      await page.evaluate(() => new Promise((ok) => { requestAnimationFrame(() => ok()); }));
      out.second = { head: await text(page, '#mbMain .ph h3'), first: (await rows(page, '.mb-model:nth-of-type(1) .mb-t'))[0] };
      out.late = await page.evaluate(() => document.querySelector('#mbMain').innerText.includes('SPÄT'));
      // a bad address is refused by the form
      await page.fill('[data-mbf="add.host"]', 'bad host!');
      await page.click('[data-mb=add]');
      out.saved = await page.evaluate(async () => (await (await fetch('/api/modbus/devices')).json()));
      return out;
    });
  },
  // The collector page of a headless collector without plant: a bad address, then knxd on
  // 127.0.0.1; the counter follows telegrams, also across a restart of the collector.
  async colpage({ url }) {
    return withPage({}, async (page) => {
      const out = {};
      await page.goto(url);
      await ready(page);
      await page.waitForSelector('.cpv');
      out.view = await page.evaluate(() => window.__bv.S.view);
      out.head = await text(page, '.cp-head');
      out.before = await text(page, '#cpStatus');
      await page.fill('#cpHost', '192.168.1.5x');
      await page.click('#cpGo');
      out.bad = await text(page, '#cpResult');
      await page.fill('#cpHost', '127.0.0.1');
      await page.click('#cpGo');
      await page.waitForFunction(() => document.querySelector('#cpResult')?.innerText.includes('Verbunden und gespeichert.'));
      out.connected = await text(page, '#cpResult');
      out.state = await text(page, '.cp-st');
      await ask('write', { n: 3 });
      await page.waitForFunction(() => document.querySelector('#cpResult').innerText.includes('Seit dem Verbinden 3 Telegramme'), null, { timeout: 20000 });
      out.afterWrite = { result: await text(page, '#cpResult'), figs: await text(page, '.cp-figs') };
      await ask('restart');
      await ask('write', { n: 2 });
      await page.waitForFunction(() => document.querySelector('.cp-figs b').textContent === '5', null, { timeout: 30000 });
      out.afterRestart = { result: await text(page, '#cpResult'), figs: await text(page, '.cp-figs'), state: await text(page, '.cp-st') };
      out.office = await text(page, '#cpOffice');
      return out;
    });
  },

  // The QR dialog of a further plant: code and address with the plant's base; the code is handed
  // to the test as a PNG to decode.
  async qr({ url, base, shot }) {
    return withPage({}, async (page) => {
      await page.goto(`${url}${base}/`);
      await ready(page);
      await page.click('[data-qr]');
      await page.waitForSelector('.qr-dlg svg');
      const out = { addr: await text(page, '.qr-addr'), more: await text(page, '.qr-more'), title: await text(page, '.qr-dlg h2') };
      await page.locator('.qr-box svg').screenshot({ path: shot });
      return out;
    });
  },

  // New plant from a plant of the collector, its abort, and the plant menu.
  async newplant({ url }) {
    return withPage({}, async (page) => {
      const out = {};
      await page.goto(url);
      await ready(page);
      await page.waitForSelector('#proj[role=button]');
      await page.click('#btnNew');
      await page.waitForURL(/\/p\/a[0-9a-f]+\/$/);
      await ready(page);
      out.newUrl = new URL(page.url()).pathname;
      await page.waitForSelector('[data-plantabort]');
      out.back = await texts(page, '[data-plantabort]');
      await page.click('.np-back');
      await page.waitForURL((u) => new URL(u).pathname === '/');
      await ready(page);
      out.plantsAfterAbort = await page.evaluate(async () => (await (await fetch('/api/plants')).json()).plants.map((p) => p.id));
      // a second new plant records before it is aborted: it stays
      await page.click('#btnNew');
      await page.waitForURL(/\/p\/a[0-9a-f]+\/$/);
      await ready(page);
      const id = new URL(page.url()).pathname.split('/')[2];
      out.second = id;
      await ask('record', { id });
      await page.waitForSelector('[data-plantabort]');
      await page.click('.np-back');
      await page.waitForURL((u) => new URL(u).pathname === '/');
      await ready(page);
      await page.click('#proj');
      await page.waitForSelector('.pm');
      out.menu = await texts(page, '.pm .pm-list:first-of-type .pm-plant');
      out.links = await text(page, '.pm .pm-list:nth-of-type(2)');
      await page.click(`.pm-plant:has-text("Neue Anlage")`);
      await page.waitForURL(new RegExp(`/p/${id}/$`));
      out.switched = new URL(page.url()).pathname;
      return out;
    });
  },
  // The phone app's collector (a) and a Mac/PC collector (b): the way there and back, a Mac/PC
  // that is off, and a `home` that is no port.
  async companion({ a, b }) {
    return withPage({}, async (page, ctx) => {
      const out = {};
      const port = (u) => new URL(u).port;
      await page.goto(`${a}/`);
      await page.waitForURL((u) => port(u) === port(b));
      await ready(page);
      out.there = page.url().split('#')[0];
      await page.waitForSelector('#appBack');
      out.back = await page.evaluate(() => ({ href: document.querySelector('#appBack').getAttribute('href'), text: document.querySelector('#appBack').textContent }));
      await page.click('#appBack');
      await page.waitForURL((u) => port(u) === port(a));
      await ready(page);
      await page.waitForLoadState('networkidle');
      out.home = page.url().split('#')[0];
      out.homeView = await page.evaluate(() => window.__bv.S.view);
      // the Mac/PC is off: the app stays and says so after 800 ms
      await ask('stop-b');
      const off = await ctx.newPage();
      await off.clock.install();
      await off.clock.pauseAt(Date.now() + 1000); // from here on time moves only by runFor
      const checked = off.waitForResponse((r) => r.url().endsWith('/api/companion') && r.request().method() === 'POST');
      await off.goto(`${a}/`);
      out.check = await (await checked).json();
      await ready(off);
      await off.clock.runFor(790);
      out.toastEarly = await off.$$eval('.toast', (t) => t.map((e) => e.textContent));
      await off.clock.runFor(20);
      out.toast = await off.$$eval('.toast', (t) => t.map((e) => e.textContent));
      out.offUrl = off.url().split('#')[0];
      // a `home` that is not a port number gives no way back
      const p2 = await ctx.newPage(); // a tab of its own: nothing in its session storage
      await p2.goto(`${a}/?local=1&app=1&home=evil.example%3A80`);
      await ready(p2);
      out.badHome = { link: await p2.$('#appBack') !== null, stored: await p2.evaluate(() => sessionStorage.getItem('bv-app-home')) };
      return out;
    });
  },
  // An office collector pulling a customer collector (English copy): a wrong password, the right
  // one, then the customer's interface set through the panel.
  async customer({ url, host, port, wrong, right, knx }) {
    return withPage({}, async (page) => {
      const out = {};
      await page.goto(`${url}/?sl=en`);
      await ready(page);
      await page.click('#nav [data-view=onb]');
      await page.click('[data-settab=verbindung]');
      await page.click('[data-iftab=remote]');
      await page.waitForSelector('#rsHost');
      out.intro = await text(page, '.if-panel p.muted');
      await page.fill('#rsHost', host);
      await page.fill('#rsPort', String(port));
      await page.fill('#rsPw', wrong);
      await page.click('#rsGo');
      await page.waitForFunction(() => /password/i.test(document.querySelector('#rsBox')?.innerText ?? ''), null, { timeout: 40000 });
      out.wrong = await text(page, '#rsBox');
      await page.fill('#rsPw', right);
      await page.click('#rsGo');
      await page.waitForSelector('#rciPanel', { timeout: 40000 });
      out.right = await text(page, '#rsBox');
      out.pwPlaceholder = await page.getAttribute('#rsPw', 'placeholder');
      await page.waitForFunction(() => !/Asking/.test(document.querySelector('#rciPanel').innerText));
      out.before = await text(page, '#rciPanel');
      await page.fill('#rciHost', knx);
      await page.click('[data-rciconnect]');
      await page.waitForSelector('.toast');
      out.toast = await text(page, '.toast');
      await page.waitForFunction(() => /Connected at the customer/.test(document.querySelector('#rciPanel')?.innerText ?? ''), null, { timeout: 40000 });
      out.after = await text(page, '#rciPanel p.ok');
      return out;
    });
  },
  // Collector links in the plant menu: added on the collector's own screen, opened directly from a
  // page that is not.
  async links({ local, lan, target }) {
    return withPage({}, async (page) => {
      const out = {};
      await page.goto(`${local}/`);
      await ready(page);
      await page.click('#proj');
      await page.waitForSelector('.pm');
      await page.click('[data-pmadd]');
      out.noAddress = await text(page, '.toast');
      await page.fill('#pmName', 'Familie Gruber');
      await page.fill('#pmUrl', target);
      await page.click('[data-pmadd]');
      await page.waitForSelector('[data-pmlink]');
      out.linksLocal = await texts(page, '.pm-link');
      await page.goto(`${lan}/`);
      await ready(page);
      await page.click('#proj');
      await page.waitForSelector('[data-pmlink]');
      out.formFromLan = (await page.$('#pmUrl')) !== null;
      await page.click('[data-pmlink]');
      await page.waitForURL((u) => u.href.startsWith(`http://${target}/`));
      out.opened = page.url().split('#')[0];
      return out;
    });
  },
};

const [name, arg] = process.argv.slice(2);
const out = await scenarios[name](JSON.parse(arg ?? '{}'));
process.stdout.write(`${JSON.stringify(out)}\n`);
process.exit(0);
