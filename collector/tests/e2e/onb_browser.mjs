// Drives Debian's chromium through onboarding and settings for test_page_onb.py.
// Usage: node onb_browser.mjs <scenario> '<json argument>'; prints one JSON line with the findings.
import { chromium } from 'playwright-core';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildKnxproj } from '../../web/test/fixtures/knxproj.mjs';

const FLAGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'];

// Toasts as they appear, in the page's own order.
const watchToasts = () => {
  window.toasts = [];
  new MutationObserver((ms) => {
    for (const m of ms) for (const n of m.addedNodes) if (n.classList?.contains('toast')) window.toasts.push(n.textContent);
  }).observe(document, { childList: true, subtree: true });
};

async function withPage(opts, fn) {
  const profile = mkdtempSync(join(tmpdir(), 'bv-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: FLAGS, locale: 'de-DE', acceptDownloads: true,
    viewport: opts.viewport ?? { width: 1280, height: 900 },
  });
  const errors = [];
  const calls = [];
  try {
    if (opts.cookie) await ctx.addCookies([{ name: 'bv_auth', value: opts.cookie, url: opts.url }]);
    const page = ctx.pages()[0] ?? await ctx.newPage();
    page.setDefaultTimeout(30000);
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error' && !/manifest|Failed to load resource/.test(m.text())) errors.push(m.text()); });
    page.on('request', (r) => { if (r.method() !== 'GET') calls.push(`${r.method()} ${new URL(r.url()).pathname}`); });
    await page.addInitScript(watchToasts);
    return { ...(await fn(page, calls)), errors };
  } finally {
    await ctx.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

const ready = (page) => page.waitForFunction(() => window.__bv !== undefined);
const toasts = (page) => page.evaluate(() => window.toasts);
const viewText = (page) => page.evaluate(() => document.querySelector('#view').innerText);
const untilToast = (page, text) => page.waitForFunction((s) => window.toasts.some((x) => x.includes(s)), text);

// A file dropped onto the window (or onto the element `sel`).
async function drop(page, name, b64, sel = null) {
  await page.evaluate(({ name, b64, sel }) => {
    const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], name));
    const target = sel ? document.querySelector(sel) : document.body;
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
    }
  }, { name, b64, sel });
}

const choose = (page, sel, name, bytes) => page.setInputFiles(sel, { name, mimeType: 'application/octet-stream', buffer: Buffer.from(bytes) });

// What the settings show on each tab: the tab ids, and per tab the card ids and the access form.
async function settingsTour(page) {
  await page.click('#nav [data-view="onb"]');
  await page.waitForSelector('.settabs');
  const tabs = await page.evaluate(() => [...document.querySelectorAll('[data-settab]')].map((b) => b.dataset.settab));
  const cards = {};
  for (const tab of tabs) {
    await page.click(`.settabs [data-settab="${tab}"]`);
    await page.waitForSelector(`.settabs [data-settab="${tab}"][aria-selected="true"]`);
    cards[tab] = await page.evaluate(() => ({
      ids: [...document.querySelectorAll('#view section.card')].map((c) => c.id),
      accessForm: !!document.querySelector('[data-accessform]'),
      accessFixed: document.querySelector('#accessFixed')?.textContent ?? null,
      del: !!document.querySelector('#delSection'),
      importBtn: !!document.querySelector('#card5 [data-bvaimport]'),
      lang: !!document.querySelector('#langSel'),
    }));
  }
  return { tabs, cards };
}

const scenarios = {
  // The first plant: name, the interface typed in, tunnelling, connect and test, create.
  async first_plant({ url }) {
    return withPage({}, async (page, calls) => {
      // background recording would restart the collector: the request is answered here
      await page.route('**/api/service', (route) => (route.request().method() === 'POST'
        ? route.fulfill({ json: { ok: true } }) : route.continue()));
      await page.goto(url);
      await ready(page);
      const start = { view: await page.evaluate(() => window.__bv.S.view), title: await page.textContent('.onb-head h2'),
        steps: await page.evaluate(() => [...document.querySelectorAll('#onbSteps .num')].map((e) => e.textContent)),
        finishDisabled: await page.isDisabled('#onbFinish'), svc: await page.isChecked('#onbSvc').catch(() => null) };
      await page.fill('#onbName', 'Lindenweg 7');
      await page.fill('#onbPlace', 'Familie Berger, Graz');
      await page.click('[data-iftab="manual"]');
      await page.fill('#ifHost', '127.0.0.1');
      await page.fill('#ifPort', '');
      await page.click('[data-mode="tunnel"]');
      const pressed = await page.evaluate(() => [...document.querySelectorAll('[data-mode][aria-pressed="true"]')].map((b) => b.dataset.mode));
      await page.click('#ifConnect');
      await page.waitForFunction(() => document.querySelector('#colBox')?.textContent.includes('✓ Verbunden'));
      const box = await page.textContent('#colBox');
      const steps = await page.evaluate(() => [...document.querySelectorAll('#onbSteps .num')].map((e) => e.textContent));
      await page.click('#onbFinish');
      await page.waitForFunction(() => window.__bv.S.view === 'live' && document.querySelector('#liveTop'));
      await untilToast(page, 'angelegt');
      // the background recording is asked for (answered above) once the plant is stored
      if (start.svc) await untilToast(page, 'Hintergrund-Aufzeichnung wird eingerichtet');
      // disconnected, the pill reconnects with the plant's interface
      await page.evaluate(() => fetch('/api/disconnect', { method: 'POST' }));
      await page.waitForFunction(() => !document.querySelector('#connPill').textContent.includes('127.0.0.1'));
      const pillOff = await page.textContent('#connPill');
      await page.click('#connPill');
      await untilToast(page, 'Verbinde neu mit 127.0.0.1');
      await page.waitForFunction(() => window.toasts.includes('Verbunden'));
      const pillOn = await page.textContent('#connPill');
      return {
        pillOff, pillOn,
        start, pressed, box, steps, calls, toasts: await toasts(page),
        title: await page.textContent('.proj-t'), pill: await page.textContent('#connPill'),
      };
    });
  },

  // Another browser opens the plant the collector holds.
  async second({ url }) {
    return withPage({}, async (page) => {
      await page.goto(url);
      await ready(page);
      await page.waitForSelector('.proj-t');
      return { view: await page.evaluate(() => window.__bv.S.view), title: await page.textContent('.proj-t'),
        subtitle: await page.textContent('.proj-s') };
    });
  },

  // Files that cannot be used lose nothing; the plant can be created after them.
  async bad_files({ url }) {
    const prot = await buildKnxproj({ schema: 20, form: 'zipcrypto', zipPassword: 'geheim' });
    return withPage({}, async (page) => {
      await page.goto(url);
      await ready(page);
      await page.fill('#onbName', 'Testhaus');
      const out = {};
      await drop(page, 'notizen.txt', Buffer.from('hallo').toString('base64'));
      await untilToast(page, '.knxproj');
      out.txt = (await toasts(page)).at(-1);
      out.overlayHidden = await page.evaluate(() => document.querySelector('#gdrop').hidden);
      // a protected project: the form, then a wrong password, then the right one
      await choose(page, '#fileProj', 'Geschützt.knxproj', prot);
      await page.waitForSelector('#projPw');
      out.askPw = { err: await page.evaluate(() => document.querySelector('#projErr')?.textContent ?? null),
        pill: await page.textContent('#card2 .pill'), focused: await page.evaluate(() => document.activeElement?.id) };
      await page.fill('#projPw', 'falsch');
      await page.press('#projPw', 'Enter');
      await page.waitForSelector('#projErr');
      out.wrongPw = { err: await page.textContent('#projErr'), form: !!(await page.$('#projPw')) };
      await page.fill('#projPw', 'geheim');
      await page.press('#projPw', 'Enter');
      await page.waitForFunction(() => document.querySelector('#card2 .pill')?.textContent === '✓ importiert');
      out.rightPw = { line: await page.textContent('#projLine'), summary: await page.textContent('#card2 .summary'),
        name: await page.inputValue('#onbName') };
      // a corrupt project replaces it; the error says why
      await choose(page, '#fileProj', 'Kaputt.knxproj', Buffer.from('kein zip'));
      await page.waitForSelector('#projErr');
      out.corrupt = { err: await page.textContent('#projErr'), pill: await page.textContent('#card2 .pill'),
        finishDisabled: await page.isDisabled('#onbFinish') };
      // a CSV file without telegrams
      await choose(page, '#fileCsv', 'leer.csv', Buffer.from('timestamp,src,dst,apci,raw_hex\n'));
      await page.waitForSelector('#csvErr');
      out.csv = await page.textContent('#csvErr');
      // an archive written in upper case opens the take-over dialog; cancelling keeps the form
      await drop(page, 'ALT.BVA', Buffer.from('PK').toString('base64'));
      await page.waitForSelector('.ov-sheet');
      out.bva = await page.textContent('.ov-body h3');
      await page.click('.ov-body [data-closeov]');
      out.kept = { name: await page.inputValue('#onbName'), err: await page.textContent('#projErr') };
      await page.click('[data-iftab="manual"]');
      await page.uncheck('#onbSvc').catch(() => {});
      await page.click('#onbFinish');
      await page.waitForFunction(() => window.__bv.S.view === 'live');
      out.title = await page.textContent('.proj-t');
      // a recording chosen while another view is shown replaces the plant's at once
      await page.click('#nav [data-view="abw"]');
      const csv = 'timestamp,src,dst,apci,raw_hex\n2026-01-05 08:00:00.000,1.1.1,1/2/3,GroupValueWrite,0x01\n'
        + '2026-01-05 08:00:01.000,1.1.2,1/2/4,GroupValueRead,\n';
      await choose(page, '#fileCsv', 'zwei.csv', Buffer.from(csv));
      await untilToast(page, 'Telegramme geladen');
      out.replaced = await page.evaluate(() => ({ view: window.__bv.S.view, source: window.__bv.S.telSource }));
      out.toast = (await toasts(page)).at(-1);
      return out;
    });
  },

  // Settings as a browser elsewhere in the network sees them (logged in), or on the machine itself.
  async settings({ url, cookie, local = false }) {
    return withPage({ cookie, url }, async (page) => {
      if (local) {
        // the desktop program's bridge, as its window offers it
        await page.addInitScript(() => {
          window.invoked = [];
          window.bvDesktop = { invoke: async (cmd) => {
            window.invoked.push(cmd);
            return cmd === 'update_info' ? { version: '0.1.44', lastCheck: Date.UTC(2026, 0, 5, 8), result: 'available:0.2.0', checking: false } : null;
          } };
        });
      }
      await page.goto(url);
      await ready(page);
      await page.waitForSelector('.proj-t');
      const tour = await settingsTour(page);
      // the archive: a download elsewhere, a file in Downloads on the machine itself
      await page.click('.settabs [data-settab="daten"]');
      let download;
      if (new URL(url).hostname.startsWith('127.')) {
        await page.click('[data-bvaexport]');
        await page.waitForSelector('.ov-body .filechip');
        download = { dialog: await page.textContent('.ov-body h3'), chip: await page.textContent('.ov-body .filechip') };
      } else {
        const [dl] = await Promise.all([page.waitForEvent('download'), page.click('[data-bvaexport]')]);
        download = { name: dl.suggestedFilename(), url: new URL(dl.url()).pathname };
      }
      if (!local) return { ...tour, download };
      await page.click('.ov-body [data-closeov]');
      const more = {};
      // updates through the bridge
      await page.click('.settabs [data-settab="allgemein"]');
      await page.waitForFunction(() => document.querySelector('#updLine')?.textContent);
      more.update = { ver: await page.textContent('#updVer'), line: await page.textContent('#updLine') };
      await page.click('[data-updcheck]');
      await page.waitForFunction(() => window.invoked.includes('check_updates'));
      // the access password: too short, set, removed
      await page.click('.settabs [data-settab="verbindung"]');
      await page.fill('#accessPw', 'kurz');
      await page.press('#accessPw', 'Enter');
      await untilToast(page, 'mindestens 6 Zeichen');
      await page.fill('#accessPw', 'geheim12');
      await page.press('#accessPw', 'Enter');
      await untilToast(page, 'Zugangskennwort gesetzt');
      more.set = { state: await page.textContent('#accessCard .statebox b'), off: !!(await page.$('[data-accessoff]')) };
      await page.click('[data-accessoff]');
      await untilToast(page, 'Zugangskennwort entfernt');
      more.removed = await page.textContent('#accessCard .statebox b');
      // another language: the collector serves the page in it
      await page.click('.settabs [data-settab="allgemein"]');
      await Promise.all([page.waitForNavigation(), page.selectOption('#langSel', 'fr')]);
      await ready(page);
      more.lang = await page.evaluate(() => document.documentElement.lang);
      return { ...tour, download, ...more, toasts: await toasts(page) };
    });
  },

  // An exported archive dropped as ".BVA" is taken over after asking.
  async take_over({ url, archive }) {
    const b64 = readFileSync(archive).toString('base64');
    return withPage({}, async (page) => {
      await page.goto(url);
      await ready(page);
      await drop(page, 'UMZUG.BVA', b64);
      await page.waitForSelector('.ov-sheet #imGo');
      const ask = await page.textContent('.ov-body');
      await page.click('#imGo');
      await page.waitForSelector('#imOpen');
      const done = await page.textContent('.ov-body');
      await Promise.all([page.waitForNavigation(), page.click('#imOpen')]);
      await ready(page);
      await page.waitForSelector('.proj-t');
      const title = await page.textContent('.proj-t');
      // deleting the recording asks first and starts afresh
      const asked = [];
      page.on('dialog', (d) => { asked.push(d.message()); d.accept(); });
      await page.click('#nav [data-view="onb"]');
      await page.click('.settabs [data-settab="daten"]');
      await Promise.all([page.waitForNavigation(), page.click('[data-plantdel]')]);
      await ready(page);
      await page.waitForSelector('.onb-head h2');
      return { ask, done, title, asked, after: await page.textContent('.onb-head h2') };
    });
  },
};

// The visible text of onboarding (no plant stored) or of every settings tab, in each language copy.
scenarios.copies = async ({ url, langs, settings }) => {
  const out = {};
  for (const lang of langs) {
    out[lang] = await withPage({}, async (page) => {
      await page.goto(`${url}/?sl=${lang}`);
      await ready(page);
      const texts = [];
      const grab = async () => texts.push(await viewText(page));
      if (settings) {
        await page.waitForSelector('.proj-t');
        await page.click('#nav [data-view="onb"]');
        await page.waitForSelector('.settabs');
        const ids = await page.evaluate(() => [...document.querySelectorAll('.settabs [data-settab]')].map((b) => b.dataset.settab));
        for (const id of ids) {
          await page.click(`.settabs [data-settab="${id}"]`);
          await grab();
        }
      } else {
        await page.waitForSelector('.onb-head');
        await page.click('[data-ifsearch]');
        await page.waitForFunction(() => !document.querySelector('[data-ifsearch]')?.disabled);
        await page.click('[data-csvhelp]');
        await grab();
        await page.click('[data-iftab="manual"]');
        await grab();
        await drop(page, 'ALT.bva', Buffer.from('PK').toString('base64'));
        await page.waitForSelector('.ov-sheet');
        texts.push(await page.textContent('.ov-body'));
      }
      return { lang: await page.evaluate(() => document.documentElement.lang), texts };
    });
  }
  return out;
};

const [, , name, arg] = process.argv;
const result = await scenarios[name](JSON.parse(arg ?? '{}'));
process.stdout.write(JSON.stringify(result) + '\n');
