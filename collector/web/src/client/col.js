// The collector client: detecting the collector, the status poll, the event and sent logs, the
// interface description and a file handed over by the desktop program.
import { refreshChrome } from '../shell/chrome.js';
import { esc } from '../shell/format.js';
import { loopbackPage } from '../shell/plant.js';
import { hooks } from '../shell/registry.js';
import { COL, S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { colRecordingReset, recordingTop } from './live.js';
import { colNotes } from './notes.js';
import { ownIn } from './own.js';
import { idbSet } from './idb.js';
import { IDB_KEY, readCollectorProject } from './persist.js';

export { colLoad, colLive, colResync, liveAppend, scheduleAnalyse } from './live.js';
export { colNotes, getNotes, setNote, notesKey, devDone, reoccurred, openDevCount } from './notes.js';
export { IDB_KEY, persist, persistSoon } from './persist.js';

const POLL_MS = 3000;
const RELOAD_EVERY = 10;
const DEV_RETRY_MS = 300000;

let pollN = 0;

async function getJson(path) {
  const r = await fetch(path, { cache: 'no-store' });
  if (!r.ok) throw new Error(`${path}: ${r.status}`);
  return r.json();
}

export async function colEvents() {
  try {
    const doc = await getJson('/api/events');
    if (Array.isArray(doc?.events)) COL.events = doc.events;
  } catch {
    /* the previous log stays */
  }
}

export async function colSent() {
  try {
    const doc = await getJson('/api/sent');
    if (Array.isArray(doc?.sent)) COL.sent = doc.sent;
  } catch {
    /* the previous log stays */
  }
}

function showVersion() {
  const v = COL.status?.version;
  if (!v) return;
  const foot = document.querySelector('#navFoot');
  if (foot) foot.textContent = t('Version {version}', { version: v });
  for (const el of document.querySelectorAll('.brand-sub')) el.textContent = t('Collector {version}', { version: v });
}

const ifaceHost = () => COL.status?.connection?.host || COL.status?.iface?.host || '';

// The discovery description of the interface the collector uses, into COL.dev.
export async function colDevInfo() {
  const host = ifaceHost();
  if (!host) return;
  try {
    const doc = await getJson(`/api/search?host=${encodeURIComponent(host)}`);
    COL.dev = (doc?.devices ?? []).find((d) => d.host === host) ?? null;
  } catch {
    /* looked up again after the retry window */
  }
}

function lookUpInterface(now) {
  const c = COL.status?.connection;
  const host = c?.host;
  if (c?.state !== 'connected' || !host || c.mode === 'collector') return;
  if (COL.dev?.host === host || COL.devLoading) return;
  if (COL.devTried?.host === host && now - COL.devTried.t < DEV_RETRY_MS) return;
  COL.devTried = { host, t: now };
  COL.devLoading = true;
  colDevInfo().finally(() => { COL.devLoading = false; });
}

// The collector's recording no longer reaches the page's last row: it was reset or replaced.
async function checkRecording() {
  const max = COL.status?.db?.max_id;
  if (typeof max !== 'number' || S.telSource !== 'Collector' || !S.project || max >= recordingTop()) return;
  const doc = await readCollectorProject();
  if (doc) {
    // a new plant on the same collector (or an imported one): its project, notes and recording
    S.project = doc.project;
    await colNotes(doc.notes ?? undefined);
    colRecordingReset();
    return;
  }
  // the plant itself is gone from the collector: forget it here too and start afresh
  await idbSet(IDB_KEY, null);
  location.reload();
}

export async function colPoll() {
  try {
    COL.status = await getJson('/api/status');
    pollN++;
    if (pollN % RELOAD_EVERY === 0) {
      await colEvents();
      await colSent();
      await colNotes();
    }
    lookUpInterface(Date.now());
    await checkRecording();
    if (S.project && S.view !== 'onb') refreshChrome();
    hooks.afterPoll?.();
    colPendingFile();
  } catch {
    /* the next poll comes in 3 s */
  }
}

export async function colInit() {
  if (!/^https?:$/.test(location.protocol)) return;
  try {
    const st = await getJson('/api/status');
    if (st?.collector !== true) return;
    COL.on = true;
    COL.status = st;
    if (hooks.companionCheck && (await hooks.companionCheck())) return;
    await colEvents();
    await colSent();
    await colNotes();
    showVersion();
    setInterval(colPoll, POLL_MS);
    colDevInfo();
  } catch {
    /* no collector: the page works on its own */
  }
}

// Files opened with the desktop program reach only a page on the collector's own screen.
export async function colPendingFile() {
  if (!COL.status?.pendingFile || COL.fetchingFile || !COL.on || !loopbackPage()) return;
  COL.fetchingFile = true;
  try {
    const r = await fetch('/api/pending-file', { cache: 'no-store' });
    if (r.status === 200) {
      let name = 'Projekt.knxproj';
      try {
        name = decodeURIComponent(r.headers.get('x-file-name') || '') || name;
      } catch {
        /* a malformed name keeps the default */
      }
      const file = new File([await r.blob()], name);
      await hooks.handleFile?.(file);
    }
  } catch {
    /* the next poll tries again while the file is pending */
  } finally {
    COL.fetchingFile = false;
  }
}

// The plant's project document on the collector; older notes it carries are taken over once.
export async function colLoadProject() {
  const doc = await readCollectorProject();
  if (!doc) return null;
  if (doc.notes) await colNotes(doc.notes);
  return doc.project;
}

export const sendOn = () => COL.on && !!COL.status?.sendEnabled;

export const isOwn = (tel) => ownIn(COL.sent, tel);

export const ownPill = (tel) => (isOwn(tel)
  ? `<span class="pill own" title="${esc(t('Von Busvane gesendet'))}">${esc(t('gesendet'))}</span>`
  : '');
