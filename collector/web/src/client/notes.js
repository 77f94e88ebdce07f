// The plant's notes: review states and remarks on deviations, recommendations, ETS decisions and
// coupler settings. With a collector they live there, else in localStorage under the plant name.
import { mergeNote } from '../insights/rec.js';
import { refreshChrome } from '../shell/chrome.js';
import { $, store, toast } from '../shell/dom.js';
import { esc } from '../shell/format.js';
import { clicks, views } from '../shell/registry.js';
import { COL, S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { devDone } from './done.js';

export { devDone, reoccurred } from './done.js';

const isDoc = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

export const notesKey = () => `bv-notes:${S.project?.name ?? ''}`;

export function getNotes() {
  if (COL.on) return COL.notes ?? {};
  const doc = store.get(notesKey(), {});
  return isDoc(doc) ? doc : {};
}

async function patchNotes(changes) {
  const r = await fetch('/api/notes', {
    method: 'PATCH', headers: { 'content-type': 'application/json' }, body: JSON.stringify(changes),
  });
  if (!r.ok) throw new Error(`notes: ${r.status}`);
  const doc = await r.json();
  if (!isDoc(doc)) throw new Error('notes: no document');
  return doc;
}

export async function setNote(key, patch) {
  const last = S.tel.length ? S.tel[S.tel.length - 1].t : 0;
  const note = mergeNote(getNotes()[key], patch, Date.now(), last);
  if (!COL.on) {
    store.set(notesKey(), { ...getNotes(), [key]: note });
    return note;
  }
  COL.notes = { ...(COL.notes ?? {}), [key]: note };
  try {
    COL.notes = await patchNotes({ [key]: note });
    refreshChrome();
  } catch {
    // the local copy keeps the change until the notes are read again
    toast(t('Notiz konnte nicht gespeichert werden'));
  }
  return note;
}

// Reads the collector's notes. `migrate`: notes of an older page, taken over once when the
// collector has none yet.
export async function colNotes(migrate) {
  try {
    const r = await fetch('/api/notes', { cache: 'no-store' });
    if (!r.ok) throw new Error(`notes: ${r.status}`);
    const doc = await r.json();
    COL.notes = isDoc(doc) ? doc : {};
    if (isDoc(migrate) && Object.keys(migrate).length && !Object.keys(COL.notes).length) {
      COL.notes = await patchNotes(migrate);
    }
  } catch {
    COL.notes = COL.notes ?? {};
  }
}

// Deviations that need attention: more than a hint and not settled by a note.
export function openDevCount() {
  const notes = getNotes();
  return S.devs.filter((d) => d.grade !== 'hinweis' && !devDone(d, notes)).length;
}

// The recommendations or deviations view again, when it is shown.
function redrawNoted() {
  if ((S.view === 'rec' || S.view === 'abw') && views[S.view]) views[S.view]($('#view'));
}

// A review-state button (data-st) inside an entry that names its note key (.dv[data-key]).
clicks.st = async (el) => {
  const key = el.closest('.dv')?.dataset.key;
  if (!key) return;
  await setNote(key, { st: el.dataset.st || null });
  refreshChrome();
  redrawNoted();
};

// The note button of such an entry: one inline form at a time, pre-filled with the note.
clicks.notebtn = (el) => {
  const entry = el.closest('.dv');
  const key = entry?.dataset.key;
  if (!key) return;
  document.querySelector('form.noteform')?.remove();
  const form = document.createElement('form');
  form.className = 'noteform';
  form.innerHTML = `<input name="note" autocomplete="off" placeholder="${esc(t('z. B. Gewollt: Frostschutz bei offenem Fenster'))}">`
    + `<button type="submit">${esc(t('Speichern'))}</button>`;
  form.elements.note.value = getNotes()[key]?.note ?? '';
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    await setNote(key, { note: form.elements.note.value.trim() });
    redrawNoted();
  });
  entry.appendChild(form);
  form.elements.note.focus();
};
