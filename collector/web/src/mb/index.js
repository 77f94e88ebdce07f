// The Modbus view: the plant's device list and watch list (kept on the collector), the network
// scan, SunSpec values, the register reader and the 3 s live refresh. Only reads devices.
import { $ } from '../shell/dom.js';
import { esc } from '../shell/format.js';
import { clicks, hooks, views } from '../shell/registry.js';
import { S } from '../shell/state.js';
import { t } from '../shell/t.js';
import {
  checkDevice, devId, fromScan, fromSunspec, pointToReader, readerAddr, readerCount, watchFrom, watchValue,
} from './decode.js';
import { devicesHtml, mainHtml, resultHtml, selDev, tabHtml, viewHtml, watchHtml } from './draw.js';

const LIVE_MS = 3000;
const NO_COLLECTOR = () => t('Keine Verbindung zum Collector.');
const freshForm = (keep = {}) => ({ kind: 'holding', addr: '', count: 2, type: 'u16', order: 'be', one: false, factor: '', ...keep });

export const MB = {
  loaded: false, loading: false, devs: [], watch: [], found: null, nets: [], searching: false, sel: null, tab: 'ss',
  ssTab: 'ss', ss: null, ssBusy: false, ssErr: '', ssAt: 0, rd: freshForm(), res: null, rdBusy: false, live: false,
  timer: null, add: { host: '', port: 502, unit: 1 }, wv: {}, wBusy: false,
};

const shown = () => S.view === 'mb' && !!$('#view .mbv');

// POST with a JSON body; a non-JSON answer becomes an error naming its HTTP status. A network
// failure throws.
export async function mbPost(path, body) {
  const r = await fetch(path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  try {
    return await r.json();
  } catch {
    return { ok: false, error: t('HTTP {status}', { status: r.status }) };
  }
}

export async function mbLoad() {
  try {
    const r = await fetch('/api/modbus/devices', { cache: 'no-store' });
    const doc = r.ok ? await r.json() : {};
    MB.devs = Array.isArray(doc?.devices) ? doc.devices : [];
    MB.watch = Array.isArray(doc?.watch) ? doc.watch : [];
  } catch {
    /* no device list: the view starts empty */
  }
  MB.loaded = true;
}

export function mbSave() {
  fetch('/api/modbus/devices', {
    method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ devices: MB.devs, watch: MB.watch }),
  }).catch(() => {});
}

function draw() {
  if (shown()) $('#view').innerHTML = viewHtml(MB);
}
const part = (sel, html) => {
  const el = shown() && $(sel);
  if (el) el.innerHTML = html;
};
const drawDevs = () => part('#mbDevs', devicesHtml(MB));
const drawMain = () => part('#mbMain', mainHtml(MB));
const drawTab = () => part('#mbTab', tabHtml(MB));
const drawRes = () => part('#mbRes', resultHtml(MB));
function drawWatch() {
  const el = shown() && $('#mbWatch');
  if (el && !el.contains(document.activeElement)) el.innerHTML = watchHtml(MB);
}

export function mbStop() {
  clearInterval(MB.timer);
  MB.timer = null;
  MB.live = false;
}

// ss: a SunSpec answer already read for this device.
export async function mbSelect(id, ss = null) {
  if (id !== MB.sel) {
    MB.ss = null;
    MB.ssErr = '';
    MB.ssBusy = false;
    MB.res = null;
    MB.wv = {};
    mbStop();
    MB.rd = freshForm({ kind: MB.rd.kind, one: MB.rd.one });
  }
  MB.sel = id;
  if (ss) {
    MB.ss = ss;
    MB.ssAt = Date.now();
  }
  const d = selDev(MB);
  MB.tab = d?.sunspec ? MB.ssTab : 'rd';
  drawDevs();
  drawMain();
  if (!d) return;
  if (d.sunspec && !MB.ss) mbSunspec();
  mbWatchRead();
}

export async function mbSunspec() {
  const d = selDev(MB);
  if (!d || MB.ssBusy) return;
  const id = MB.sel;
  MB.ssBusy = true;
  if (MB.tab === 'ss') drawTab();
  let res;
  try {
    res = await mbPost('/api/modbus/sunspec', { host: d.host, port: d.port, unit: d.unit });
  } catch {
    res = { ok: false, error: NO_COLLECTOR() };
  }
  if (MB.sel !== id) return; // another device meanwhile: its read runs on its own
  MB.ssBusy = false;
  if (res?.ok && res.sunspec) {
    MB.ss = res.sunspec;
    MB.ssAt = Date.now();
    MB.ssErr = '';
  } else MB.ssErr = res?.error || t('Fehler');
  if (MB.tab === 'ss') drawTab();
}

export async function mbRead(quiet = false) {
  const d = selDev(MB);
  if (!d) return;
  const f = MB.rd;
  let req;
  if (quiet && MB.res?.ok) req = MB.res.req;
  else {
    const addr = readerAddr(f.addr, f.one);
    if (addr == null) {
      MB.res = { ok: false, error: t('Bitte eine Registeradresse eintragen.') };
      drawRes();
      return;
    }
    req = { dev: MB.sel, kind: f.kind, addr, count: readerCount(f.count, f.kind) };
  }
  if (!quiet) {
    if (MB.rdBusy) return;
    MB.rdBusy = true;
    drawTab();
  }
  let res;
  try {
    res = await mbPost('/api/modbus/read', { host: d.host, port: d.port, unit: d.unit, kind: req.kind, addr: req.addr, count: req.count });
  } catch {
    res = { ok: false, error: NO_COLLECTOR() };
  }
  if (!quiet) MB.rdBusy = false;
  if (MB.sel !== req.dev) return;
  MB.res = res?.ok ? { ok: true, values: res.values ?? [], ms: res.ms, at: Date.now(), req }
    : { ok: false, error: res?.error || t('Fehler') };
  if (quiet) drawRes();
  else if (MB.tab !== 'ss' || !selDev(MB)?.sunspec) drawTab();
}

export async function mbWatchRead() {
  if (MB.wBusy) return;
  const sel = MB.sel;
  const d = selDev(MB);
  const list = MB.watch.filter((w) => w.dev === sel);
  if (!d || !list.length) return;
  MB.wBusy = true;
  try {
    for (const w of list) {
      let res;
      try {
        res = await mbPost('/api/modbus/read', { host: d.host, port: d.port, unit: d.unit, kind: w.kind, addr: w.addr, count: w.count });
      } catch {
        res = { ok: false, error: NO_COLLECTOR() };
      }
      if (MB.sel !== sel) return;
      MB.wv[w.id] = res?.ok ? { v: watchValue(w, res.values) } : { err: res?.error || t('Fehler') };
    }
  } finally {
    MB.wBusy = false;
  }
  drawWatch();
}

// Adds a device unless it is saved, asking for SunSpec first; then selects it.
export async function mbIdentify(x) {
  const id = devId(x);
  if (!MB.devs.some((d) => devId(d) === id)) {
    let dev = { host: x.host, port: x.port, unit: x.unit, sunspec: false };
    let ss = null;
    try {
      const res = await mbPost('/api/modbus/sunspec', { host: x.host, port: x.port, unit: x.unit });
      if (res?.ok && res.sunspec) {
        ss = res.sunspec;
        dev = fromSunspec(dev, ss);
      }
    } catch {
      /* saved as a plain Modbus device */
    }
    MB.devs.push(dev);
    mbSave();
    await mbSelect(id, ss);
    return;
  }
  await mbSelect(id);
}

function tick() {
  if (S.view !== 'mb' || document.hidden) return;
  const d = selDev(MB);
  if (!d) return;
  if (d.sunspec && MB.tab === 'ss') mbSunspec();
  else if (MB.res?.ok) mbRead(true);
  mbWatchRead();
}

const randomId = () => Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => (b % 36).toString(36)).join('');

export async function mbAction(ds) {
  switch (ds.mb) {
    case 'scan': {
      if (MB.searching) return;
      MB.searching = true;
      drawDevs();
      try {
        const r = await fetch('/api/modbus/scan', { cache: 'no-store' });
        const doc = await r.json();
        MB.found = Array.isArray(doc?.devices) ? doc.devices : [];
        MB.nets = Array.isArray(doc?.networks) ? doc.networks : [];
      } catch {
        MB.found = [];
      }
      MB.searching = false;
      drawDevs();
      return;
    }
    case 'take': {
      const d = MB.found?.[+ds.i];
      if (!d) return;
      if (!MB.devs.some((x) => devId(x) === devId(d))) {
        MB.devs.push(fromScan(d));
        mbSave();
      }
      await mbSelect(devId(d));
      return;
    }
    case 'sel': return mbSelect(ds.id);
    case 'add': {
      const dev = checkDevice(MB.add);
      if (!dev) {
        alert(t('Bitte Adresse, Port (1–65535) und Unit-ID (0–255) prüfen.'));
        return;
      }
      await mbIdentify(dev);
      return;
    }
    case 'tab':
      MB.tab = ds.tab === 'ss' ? 'ss' : 'rd';
      MB.ssTab = MB.tab;
      drawMain();
      if (MB.tab === 'ss' && !MB.ss) mbSunspec();
      return;
    case 'ss': return mbSunspec();
    case 'read': return mbRead(false);
    case 'pt': {
      const m = MB.ss?.models?.[+ds.m];
      const p = m?.points?.[+ds.p];
      if (!p) return;
      MB.rd = { ...MB.rd, ...pointToReader(m, p, MB.rd.one) };
      MB.tab = 'rd';
      drawMain();
      await mbRead(false);
      return;
    }
    case 'live':
      if (MB.live) mbStop();
      else {
        MB.live = true;
        MB.timer = setInterval(tick, LIVE_MS);
      }
      drawMain();
      return;
    case 'rm': {
      if (!confirm(t('Gerät aus der Liste entfernen? Die Merkliste dieses Geräts wird ebenfalls entfernt.'))) return;
      const id = MB.sel;
      MB.devs = MB.devs.filter((d) => devId(d) !== id);
      MB.watch = MB.watch.filter((w) => w.dev !== id);
      mbSave();
      mbStop();
      MB.sel = null;
      await mbSelect(MB.devs[0] ? devId(MB.devs[0]) : null);
      return;
    }
    case 'watchadd': {
      const r = MB.res;
      if (!r?.ok) return;
      const shownAddr = r.req.addr + (MB.rd.one ? 1 : 0);
      const name = prompt(t('Name für die Merkliste'), t('Register {addr}', { addr: shownAddr }));
      if (name == null) return;
      MB.watch.push(watchFrom(r.req, MB.rd, name.trim() || t('Register {addr}', { addr: shownAddr }), randomId()));
      mbSave();
      drawWatch();
      mbWatchRead();
      return;
    }
    case 'watchrm':
      MB.watch = MB.watch.filter((w) => w.id !== ds.id);
      delete MB.wv[ds.id];
      mbSave();
      drawWatch();
      return;
    default:
  }
}

// Form fields keep their values in MB; the reader re-decodes without reading again.
function onField(ev) {
  const el = ev.target;
  if (!el.closest?.('.mbv')) return;
  if (el.dataset.mbw != null) {
    if (ev.type !== 'change') return;
    const w = MB.watch.find((x) => x.id === el.dataset.mbw);
    if (w) {
      w.name = el.value.trim();
      mbSave();
    }
    return;
  }
  const path = el.dataset.mbf;
  if (!path) return;
  const [box, key] = path.split('.');
  const value = el.type === 'checkbox' ? el.checked : el.value;
  if (MB[box][key] === value) return;
  MB[box][key] = value;
  if (box !== 'rd') return;
  if (key === 'kind') drawTab();
  else if (key === 'type' || key === 'order' || key === 'factor' || key === 'one') drawRes();
}

function onKey(ev) {
  if (ev.key !== 'Enter') return;
  const el = ev.target;
  const path = el.dataset?.mbf;
  if (!path || !el.closest('.mbv')) return;
  if (path.startsWith('add.')) mbAction({ mb: 'add' });
  else if (path.startsWith('rd.')) mbRead(false);
}

export async function renderMb(el) {
  if (!MB.loaded) {
    el.innerHTML = `<div class="mbv"><p class="muted">${esc(t('Lade …'))}</p></div>`;
    if (!MB.loading) {
      MB.loading = true;
      await mbLoad();
      MB.loading = false;
    }
    if (S.view !== 'mb') return;
    el.innerHTML = viewHtml(MB);
    if (MB.devs[0] && !MB.sel) await mbSelect(devId(MB.devs[0]));
    return;
  }
  el.innerHTML = viewHtml(MB);
}

views.mb = (el) => { renderMb(el); };
clicks.mb = (el) => mbAction(el.dataset);
hooks.stopModbus = mbStop;
if (typeof document !== 'undefined') {
  document.addEventListener('input', onField);
  document.addEventListener('change', onField);
  document.addEventListener('keydown', onKey);
}
