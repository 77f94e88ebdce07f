// A stand-in collector (node http + ws) for the page tests that need answers the real collector
// never gives on cue: a lag notice followed by held batches, a status without `collector`,
// a held or failing history answer. It serves the built page and a small store of rows.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { WebSocketServer } from 'ws';

export const row = (id, over = {}) => ({
  id, t: Date.now() - 60000 + id, s: '1.1.1', d: '1/2/3', a: 'W', raw: '', sm: 1, hop: 6, rep: false, g: true, ...over,
});

export async function startFake({ page, host = '127.0.0.1', status = {}, project = { name: 'Fake' } }) {
  const html = readFileSync(page);
  const fake = {
    rows: [], requests: [], sockets: [], notes: {}, project, holdHistory: null, failNotes: false, routes: {},
    status: { collector: true, version: '0.1.44', connection: { state: 'idle' }, db: { count: 0, max_id: 0 }, ...status },
    // Stores n rows and sends them as one batch to every open socket (unless `lost`).
    store(n, { lost = false, over = {} } = {}) {
      const batch = [];
      for (let k = 0; k < n; k++) batch.push(row((batch.at(-1)?.id ?? fake.rows.at(-1)?.id ?? 0) + 1, over));
      fake.rows.push(...batch);
      if (!lost) fake.send(JSON.stringify(batch));
      return batch;
    },
    send(text) {
      for (const ws of fake.sockets) if (ws.readyState === 1) ws.send(text);
    },
    count: (path) => fake.requests.filter((r) => r.split('?')[0] === path).length,
  };

  const json = (res, code, doc) => {
    res.writeHead(code, { 'content-type': 'application/json', 'cache-control': 'no-store' });
    res.end(JSON.stringify(doc));
  };
  const body = (req) => new Promise((resolve) => {
    let s = '';
    req.on('data', (c) => { s += c; });
    req.on('end', () => resolve(s));
  });

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    fake.requests.push(`${req.method} ${url.pathname}${url.search}`.replace(/^GET /, ''));
    const p = url.pathname;
    if (p === '/') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end(html);
    }
    if (p === '/api/status') {
      const max = fake.rows.at(-1)?.id ?? 0;
      return json(res, 200, { ...fake.status, db: { count: fake.rows.length, max_id: max, ...fake.status.db_over } });
    }
    if (p === '/api/events') return json(res, 200, { events: [] });
    if (p === '/api/sent') return json(res, 200, { sent: [] });
    if (p === '/api/notes' && req.method === 'GET') return json(res, 200, fake.notes);
    if (p === '/api/notes' && req.method === 'PATCH') {
      const patch = JSON.parse(await body(req));
      if (fake.failNotes) return json(res, 500, { error: 'Datei konnte nicht gespeichert werden' });
      for (const [k, v] of Object.entries(patch)) if (v === null) delete fake.notes[k]; else fake.notes[k] = v;
      return json(res, 200, fake.notes);
    }
    if (p === '/api/project' && req.method === 'GET') {
      if (!fake.project) {
        res.writeHead(204);
        return res.end();
      }
      return json(res, 200, { version: 1, savedAt: 1, project: fake.project, ...(fake.oldNotes ? { notes: fake.oldNotes } : {}) });
    }
    if (p === '/api/project' && req.method === 'PUT') {
      fake.project = JSON.parse(await body(req)).project;
      return json(res, 200, { ok: true });
    }
    if (p === '/api/telegrams') {
      if (fake.holdHistory) await fake.holdHistory;
      const since = +(url.searchParams.get('since_id') ?? 0);
      const from = url.searchParams.has('from_ms') ? +url.searchParams.get('from_ms') : -Infinity;
      const limit = Math.min(1000000, +(url.searchParams.get('limit') ?? 200000));
      return json(res, 200, { rows: fake.rows.filter((r) => r.id > since && r.t >= from).slice(0, limit) });
    }
    if (p === '/api/search') return json(res, 200, { blocked: false, devices: fake.devices ?? [], networks: [] });
    if (p === '/api/pending-file' || p === '/api/open-file') {
      res.writeHead(501, { 'content-type': 'text/plain' });
      return res.end('noch nicht gebaut');
    }
    // routes a test adds: fake.routes["POST /api/x"] = (body) => answer document
    const extra = fake.routes[`${req.method} ${p}`];
    if (extra) return json(res, 200, await extra(JSON.parse((await body(req)) || 'null')));
    return json(res, 404, { error: 'Nicht gefunden' });
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, sock, head) => {
    fake.requests.push(`WS ${req.url}`);
    wss.handleUpgrade(req, sock, head, (ws) => {
      fake.sockets.push(ws);
      ws.on('close', () => { fake.sockets = fake.sockets.filter((w) => w !== ws); });
    });
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  fake.url = `http://${host === '0.0.0.0' ? '127.0.0.1' : host}:${server.address().port}`;
  fake.port = server.address().port;
  fake.close = () => new Promise((resolve) => {
    for (const ws of wss.clients) ws.terminate();
    server.closeAllConnections?.();
    server.close(() => resolve());
  });
  // Holds every history answer until the returned function is called.
  fake.hold = () => {
    let release;
    fake.holdHistory = new Promise((r) => { release = r; });
    return () => { fake.holdHistory = null; release(); };
  };
  return fake;
}
