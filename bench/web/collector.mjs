// Shared pieces of the page benchmarks: command-line options, a collector on loopback with the
// freshly built page and its own data folder, a recording written straight into its database,
// and headless Chromium (Debian's) through playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

export const opt = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};

export function launchChromium() {
  const { chromium } = createRequire(join(ROOT, 'collector/tests/e2e/package.json'))('playwright-core');
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
}

// A collector bound to 127.0.0.1 on a free port, serving the page built into its folder (from
// `web`, another checkout's collector/web for comparisons). Result: {url, db, stop()}; stop() ends
// it and removes the folder.
export async function startCollector({
  prefix = 'bv-bench-', exe = opt('collector', join(ROOT, 'build/bv-collector')), web = opt('web', join(ROOT, 'collector/web')),
} = {}) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  execFileSync('node', ['build.mjs', '--out', join(dir, 'page')], { cwd: resolve(web), stdio: 'ignore' });
  const env = {
    PATH: process.env.PATH, HOME: dir, XDG_DATA_HOME: dir, XDG_STATE_HOME: dir, XDG_CONFIG_HOME: dir,
    BV_DB: join(dir, 'collector.db'), BV_PORT: '0', BV_BIND: '127.0.0.1', BV_SERVICE_DRYRUN: '1', BV_FRESH: '1',
    BV_UI: join(dir, 'page', 'index.html'),
  };
  const col = spawn(resolve(exe), [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = new Promise((ok) => col.on('exit', ok));
  const port = await new Promise((ok, fail) => {
    let text = '';
    col.stdout.on('data', (b) => {
      text += b;
      const m = /BV_LISTENING (\d+)/.exec(text);
      if (m && text.includes('Oberfläche: http://')) ok(+m[1]);
    });
    col.on('exit', () => fail(new Error(`collector ended:\n${text}`)));
  });
  return {
    url: `http://127.0.0.1:${port}`,
    db: env.BV_DB,
    dir,
    async stop() {
      col.kill('SIGTERM');
      await ended;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function putProject(url, project) {
  const put = await fetch(`${url}/api/project`, {
    method: 'PUT', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ version: 1, savedAt: Date.now(), project }),
  });
  if (!put.ok) throw new Error(`PUT /api/project: ${put.status}`);
}

const APCI = { R: 0, A: 1, W: 2 };
const pa = (s) => {
  const [a, l, d] = s.split('.').map(Number);
  return (a << 12) | (l << 8) | d;
};
const ga = (s) => {
  const [a, b, c] = s.split('/').map(Number);
  return (a << 11) | (b << 8) | c;
};

// Page rows ({t, s, d, a, raw, sm, hop, rep}) and events ({t, kind, text}) into the collector's
// database, in the collector's own form (microseconds, addresses as numbers, payload as blob).
export function writeRecording(db, rows, events = []) {
  const sql = ['BEGIN;'];
  for (let i = 0; i < rows.length; i += 500) {
    const vals = [];
    for (const r of rows.slice(i, i + 500)) {
      const data = r.sm != null ? 'NULL' : `X'${r.raw}'`;
      vals.push(`(${Math.round(r.t * 1000)},2,${pa(r.s)},${ga(r.d)},1,${APCI[r.a]},${r.sm ?? 'NULL'},${data},${r.hop ?? 'NULL'},${r.rep ? 1 : 0},NULL)`);
    }
    sql.push(`INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) VALUES ${vals.join(',')};`);
  }
  for (const e of events) {
    sql.push(`INSERT INTO events(ts,kind,text) VALUES (${Math.round(e.t * 1000)},'${e.kind}','${e.text.replace(/'/g, "''")}');`);
  }
  sql.push('COMMIT;');
  const file = `${db}.fill.sql`;
  writeFileSync(file, sql.join('\n'));
  execFileSync('sqlite3', [db, `.read ${file}`]);
  rmSync(file);
}

// The JS heap after a garbage collection, MiB.
export async function heapMiB(ctx, page) {
  return (await memoryMiB(ctx, page)).heap;
}

// After a garbage collection: {heap: the JS heap, rss: the largest resident size among the
// renderer processes this benchmark started (typed-array storage counts there, not in the heap)}, MiB.
export async function memoryMiB(ctx, page) {
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  let rss = 0;
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer') || !ours(+pid)) continue;
      rss = Math.max(rss, +/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1] / 1024);
    } catch {
      /* the process ended meanwhile */
    }
  }
  return { heap: usedSize / 2 ** 20, rss };
}

// Whether a process descends from this one.
function ours(pid) {
  for (let p = pid, k = 0; p > 1 && k < 12; k++) {
    if (p === process.pid) return true;
    try {
      p = +/^PPid:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/status`, 'utf8'))[1];
    } catch {
      return false;
    }
  }
  return false;
}
