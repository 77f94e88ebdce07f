// Runs the page's own importers (window.__bv.importKnxproj, parseCsv) in Debian's chromium for
// test_page_import.py. Archives come from the web tests' fixture builder and go in as bytes.
// Usage: node import_browser.mjs <scenario> '<json argument>'; prints one JSON line with the findings.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildKnxproj } from '../../web/test/fixtures/knxproj.mjs';

const FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
];

async function withPage(url, fn) {
  const profile = mkdtempSync(join(tmpdir(), 'bv-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: FLAGS, locale: 'de-DE',
  });
  const errors = [];
  try {
    const page = ctx.pages()[0] ?? await ctx.newPage();
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(url);
    await page.waitForFunction(() => window.__bv !== undefined, null, { timeout: 20000 });
    return { ...(await fn(page)), errors };
  } finally {
    await ctx.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

// The bytes of one input: an archive from the fixture builder (cut short when `truncate` is set),
// random bytes made in the page (`random` bytes), or text.
async function input(c) {
  if (c.archive) {
    const bytes = await buildKnxproj(c.archive);
    return { b64: Buffer.from(c.truncate ? bytes.subarray(0, bytes.length >> 1) : bytes).toString('base64') };
  }
  return { random: c.random, text: c.text };
}

// In the page: each case through the importer; a project is summed up, a failure gives its marks.
function runCases(cases) {
  const bytesOf = (inp) => {
    if (inp.b64 !== undefined) return Uint8Array.from(atob(inp.b64), (ch) => ch.charCodeAt(0));
    if (inp.text !== undefined) return new TextEncoder().encode(inp.text);
    const out = new Uint8Array(inp.random);
    for (let i = 0; i < out.length; i += 65536) crypto.getRandomValues(out.subarray(i, i + 65536));
    return out;
  };
  const failure = (e) => ({ error: { message: e.message, code: e.code ?? null, wrong: e.wrong ?? false } });
  return (async () => {
    const out = {};
    for (const c of cases) {
      const file = new File([bytesOf(c.input)], c.name ?? 'Haus.knxproj');
      try {
        if (c.csv) {
          const rows = window.__bv.parseCsv(await file.text());
          out[c.id] = { rows: rows.length };
          continue;
        }
        const steps = [];
        const p = await window.__bv.importKnxproj(file, c.password ?? null, (s) => steps.push(s));
        out[c.id] = {
          etsVer: p.etsVer, schema: p.schema, name: p.name, gas: Object.keys(p.gas).sort(),
          ga: p.gas['2/2/52'], senders53: p.gas['2/2/53']?.senders, steps,
        };
      } catch (e) {
        out[c.id] = failure(e);
      }
    }
    return out;
  })();
}

const scenarios = {
  // Each case on one page at `url`; `subtle` tells whether Web Crypto is there.
  async cases({ url, cases }) {
    const prepared = [];
    for (const c of cases) prepared.push({ ...c, input: await input(c) });
    return withPage(url, async (page) => ({
      subtle: await page.evaluate(() => Boolean(globalThis.crypto?.subtle)),
      results: await page.evaluate(runCases, prepared),
    }));
  },

  // Many wrong passwords on one protected archive: each failure's marks, counted.
  async wrong({ url, archive, passwords }) {
    const b64 = Buffer.from(await buildKnxproj(archive)).toString('base64');
    return withPage(url, (page) => page.evaluate(async ({ b64, passwords }) => {
      const file = new File([Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0))], 'Haus.knxproj');
      const seen = {};
      for (const pw of passwords) {
        let key;
        try {
          await window.__bv.importKnxproj(file, pw);
          key = 'opened';
        } catch (e) {
          key = JSON.stringify([e.code ?? null, e.wrong ?? false, e.message]);
        }
        seen[key] = (seen[key] ?? 0) + 1;
      }
      return { seen };
    }, { b64, passwords }));
  },
};

const [, , name, arg] = process.argv;
const result = await scenarios[name](JSON.parse(arg ?? '{}'));
process.stdout.write(JSON.stringify(result) + '\n');
