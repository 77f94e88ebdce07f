// Keeping the plant: in the browser's IndexedDB (one slot per plant base) and, with a collector,
// as the plant's project document on the collector.
import { isSample } from '../shell/plant.js';
import { COL, S } from '../shell/state.js';
import { idbSet } from './idb.js';

export const IDB_KEY = typeof window !== 'undefined' && window.BV_BASE ? `current:${window.BV_BASE}` : 'current';

// Whether the open plant is stored on the collector. A saved plant carries this as `col`, so a
// browser never brings back a plant that the collector has since reset or deleted.
let onCollector = false;
export const markOnCollector = () => { onCollector = true; };

// The project without the datapoint objects the analysis parses into it.
export function savedProject(p) {
  if (!p?.gas) return p;
  const gas = {};
  for (const [a, g] of Object.entries(p.gas)) {
    if (g && typeof g === 'object' && 'dptObj' in g) {
      const { dptObj, ...rest } = g;
      gas[a] = rest;
    } else gas[a] = g;
  }
  return { ...p, gas };
}

// Rows without what the analysis and the decoder add to them.
const savedRow = ({ chg, prev, _dg, _dv, ...rest }) => rest;

// Which plant start-up opens. on: a collector serves the page; fromCollector: the collector's
// project or null; stored: the plant saved in this browser or null.
// Result: {plant, takeOver (store the browser's plant on the collector), drop (forget it)}.
export function choosePlant({ on, fromCollector, stored }) {
  const usable = stored?.project && typeof stored.project === 'object';
  if (!on) return { plant: usable ? stored : null, takeOver: false, drop: false };
  if (fromCollector) return { plant: { project: fromCollector, tel: [], telSource: 'Collector' }, takeOver: false, drop: false };
  if (!usable || stored.project.source === 'demo') return { plant: null, takeOver: false, drop: false };
  if (stored.col) return { plant: null, takeOver: false, drop: true };
  return { plant: stored, takeOver: true, drop: false };
}

export async function persist() {
  clearTimeout(saveTimer);
  saveTimer = null;
  if (!S.project || isSample()) return;
  const project = savedProject(S.project);
  if (COL.on) {
    try {
      const r = await fetch('/api/project', {
        method: 'PUT', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ version: 1, savedAt: Date.now(), project }),
      });
      if (r.ok) onCollector = true;
    } catch {
      /* the next save tries again */
    }
  }
  const value = { project, tel: S.telSource === 'Collector' ? [] : S.tel.map(savedRow), telSource: S.telSource };
  if (onCollector) value.col = true;
  await idbSet(IDB_KEY, value);
}

let saveTimer = null;
export function persistSoon() {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(persist, 800);
}

// The project document on the collector: {project, notes} or null. `notes` is set when the
// document still carries the notes of an older page.
export async function readCollectorProject() {
  try {
    const r = await fetch('/api/project', { cache: 'no-store' });
    if (r.status !== 200) return null;
    const doc = await r.json();
    if (!doc?.project || typeof doc.project !== 'object') return null;
    return { project: doc.project, notes: doc.notes && typeof doc.notes === 'object' ? doc.notes : null };
  } catch {
    return null;
  }
}
