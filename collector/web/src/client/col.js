// Collector client, first piece: detecting the collector, the status poll, and reading and
// saving the plant. Recording, live feed, notes and the handed-over file come with the client.
import { refreshChrome } from '../shell/chrome.js';
import { hooks } from '../shell/registry.js';
import { COL, S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { idbSet } from './idb.js';

export const IDB_KEY = typeof window !== 'undefined' && window.BV_BASE ? `current:${window.BV_BASE}` : 'current';

async function getJson(path) {
  const r = await fetch(path, { cache: 'no-store' });
  if (!r.ok) throw new Error(`${path}: ${r.status}`);
  return r.json();
}

function showVersion() {
  const v = COL.status?.version;
  if (!v) return;
  const foot = document.querySelector('#navFoot');
  if (foot) foot.textContent = t('Version {version}', { version: v });
  for (const el of document.querySelectorAll('.brand-sub')) el.textContent = t('Collector {version}', { version: v });
}

export async function colPoll() {
  try {
    COL.status = await getJson('/api/status');
  } catch {
    return;
  }
  if (S.project && S.view !== 'onb') refreshChrome();
  hooks.afterPoll?.();
}

export async function colInit() {
  if (!/^https?:$/.test(location.protocol)) return;
  try {
    const st = await getJson('/api/status');
    if (st?.collector !== true) return;
    COL.on = true;
    COL.status = st;
    showVersion();
    setInterval(colPoll, 3000);
  } catch {
    /* no collector: the page works on its own */
  }
}

// The plant's project document on the collector, or null.
export async function colLoadProject() {
  try {
    const r = await fetch('/api/project', { cache: 'no-store' });
    if (r.status !== 200) return null;
    const doc = await r.json();
    return doc?.project && typeof doc.project === 'object' ? doc.project : null;
  } catch {
    return null;
  }
}

// Saves the open plant in the browser and, with a collector, on the collector.
export async function persist() {
  if (!S.project || S.project.source === 'demo') return;
  await idbSet(IDB_KEY, { project: S.project, tel: S.telSource === 'Collector' ? [] : S.tel, telSource: S.telSource });
  if (COL.on) {
    await fetch('/api/project', {
      method: 'PUT', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ version: 1, savedAt: Date.now(), project: S.project }),
    }).catch(() => {});
  }
}
