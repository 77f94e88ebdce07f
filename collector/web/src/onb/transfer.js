// Taking a plant along: export into an archive, take-over of an archive, and deleting the plant or
// its recording (card "Daten mitnehmen").
import { IDB_KEY } from '../client/col.js';
import { idbSet } from '../client/idb.js';
import { toast } from '../shell/dom.js';
import { esc, fN } from '../shell/format.js';
import { closeOverlay, overlay } from '../shell/overlay.js';
import { loopbackPage, plantTitle } from '../shell/plant.js';
import { cards, clicks } from '../shell/registry.js';
import { COL } from '../shell/state.js';
import { srv } from '../shell/srv.js';
import { t } from '../shell/t.js';
import { fSize } from './pure.js';
import { onCollectorPc } from './state.js';

const spin = '<i class="spin" aria-hidden="true"></i>';
const chip = (tag, name, sub) => `<div class="filechip"><span class="ftag">${esc(tag)}</span><span class="fname"><b>${esc(name)}</b><small>${esc(sub)}</small></span></div>`;
const base = () => (typeof window !== 'undefined' && window.BV_BASE ? String(window.BV_BASE).replace(/\/$/, '') : '');

async function errorOf(r, dflt) {
  const doc = await r.json().catch(() => null);
  return doc?.error ?? dflt;
}

// A browser elsewhere downloads the archive from the plant it shows.
function download() {
  const a = document.createElement('a');
  a.href = `${base()}/api/export-file`;
  a.setAttribute('data-based', '');
  a.download = '';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

export async function exportPlant() {
  if (!COL.on) return toast(t('Export ist nur mit laufendem Collector möglich'));
  if (!loopbackPage()) return download();
  overlay(`<h3>${esc(t('Anlage exportieren'))}</h3><p class="busy">${spin}${esc(t('Exportdatei wird erstellt …'))}</p>`, { label: t('Anlage exportieren') });
  let doc;
  try {
    const r = await fetch('/api/export', { method: 'POST' });
    if (!r.ok) throw new Error(await errorOf(r, t('Export fehlgeschlagen')));
    doc = await r.json();
  } catch (e) {
    closeOverlay();
    return toast(e instanceof TypeError ? t('Keine Verbindung zum Collector') : e.message);
  }
  const body = overlay(`<h3>${esc(t('Export fertig'))}</h3>`
    + chip('BVA', doc.name ?? '', t('{size} · im Ordner „Downloads“', { size: fSize(doc.size) }))
    + `<p class="note">${t('<b>Auf dem neuen Rechner:</b> Busvane installieren und öffnen, dann <b>„Anlage von einem anderen Rechner übernehmen“</b> wählen – oder die Datei einfach auf das Fenster ziehen. Enthalten sind alle Telegramme, das ETS-Projekt, Notizen und die Schnittstelle.')}</p>`
    + `<div class="ov-acts"><button type="button" class="btn" id="exReveal">${esc(t('Im Dateimanager zeigen'))}</button>`
    + `<button type="button" class="btn primary" data-closeov="1">${esc(t('Fertig'))}</button></div>`, { label: t('Export fertig') });
  body.querySelector('#exReveal').addEventListener('click', () => {
    fetch('/api/reveal', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ path: doc.path }) }).catch(() => {});
  });
  return undefined;
}

async function takeOver(file, body) {
  body.querySelector('.ov-acts').outerHTML = `<p class="busy">${spin}${esc(t('Wird übernommen …'))}</p>`;
  let doc;
  try {
    const r = await fetch('/api/import', { method: 'POST', headers: { 'content-type': 'application/octet-stream' }, body: file });
    if (!r.ok) throw new Error(await errorOf(r, t('Übernehmen fehlgeschlagen')));
    doc = await r.json();
    if (!doc?.ok) throw new Error(doc?.error ?? t('Übernehmen fehlgeschlagen'));
  } catch (e) {
    closeOverlay();
    return toast(e instanceof TypeError ? t('Keine Verbindung zum Collector') : e.message);
  }
  const m = doc.manifest ?? {};
  const done = overlay(`<h3>${esc(t('Anlage übernommen'))}</h3>`
    + `<p>${esc(t('„{plant}“ mit {n} Telegrammen ist jetzt auf diesem Rechner.', { plant: m.plant || t('Anlage'), n: fN(Number(m.telegrams) || 0) }))}</p>`
    + `<div class="ov-acts"><button type="button" class="btn primary" id="imOpen">${esc(t('Anlage öffnen'))}</button></div>`, { label: t('Anlage übernommen') });
  done.querySelector('#imOpen').addEventListener('click', () => location.reload());
  return undefined;
}

export function confirmImport(file) {
  if (!onCollectorPc()) return toast(t('Übernehmen ist nur in der App auf dem Rechner des Collectors möglich'));
  const body = overlay(`<h3>${esc(t('Anlage übernehmen?'))}</h3>${chip('BVA', file.name, fSize(file.size))}`
    + `<p>${esc(t('Die Anlage aus dieser Datei ersetzt die Daten auf diesem Rechner. Die bisherigen Daten werden vorher automatisch gesichert (Ordner „Sicherungen“).'))}</p>`
    + `<p class="muted">${esc(t('Senden ist danach aus Sicherheitsgründen wieder gesperrt und muss auf diesem Rechner neu freigeschaltet werden.'))}</p>`
    + `<div class="ov-acts"><button type="button" class="btn" data-closeov="1">${esc(t('Abbrechen'))}</button>`
    + `<button type="button" class="btn primary" id="imGo">${esc(t('Übernehmen'))}</button></div>`, { label: t('Anlage übernehmen?') });
  body.querySelector('#imGo').addEventListener('click', () => takeOver(file, body));
  return undefined;
}

function dataCardHtml() {
  if (!COL.on) return '';
  const pc = onCollectorPc();
  const out = [`<section class="card" id="card5"><h3>${esc(t('Daten mitnehmen'))}</h3>`
    + `<p class="muted">${esc(t('Für einen Rechnerwechsel: Die ganze Anlage (Telegramme, ETS-Projekt, Notizen, Schnittstelle) in eine Datei exportieren und auf dem neuen Rechner übernehmen.'))}</p>`
    + `<div class="row-acts"><button type="button" class="btn" data-bvaexport="1">${esc(t('Anlage exportieren'))}</button>`
    + (pc ? `<button type="button" class="btn" data-bvaimport="1">${esc(t('Von anderem Rechner übernehmen …'))}</button>` : '') + '</div>'];
  if (pc) {
    const main = (COL.status?.plant ?? 'main') === 'main';
    out.push(main
      ? `<div class="danger" id="delSection"><h4>${esc(t('Aufzeichnung löschen'))}</h4><p class="muted">${esc(t('Löscht die Aufzeichnung, das ETS-Projekt und die Notizen dieser Anlage von diesem Rechner. Die Einstellungen bleiben erhalten.'))}</p>`
        + `<button type="button" class="btn crit" data-plantdel="reset">${esc(t('Aufzeichnung löschen …'))}</button></div>`
      : `<div class="danger" id="delSection"><h4>${esc(t('Anlage löschen'))}</h4><p class="muted">${esc(t('Entfernt diese Anlage mit ihrer gesamten Aufzeichnung von diesem Rechner. Vorher exportieren, wenn du sie behalten willst.'))}</p>`
        + `<button type="button" class="btn crit" data-plantdel="delete">${esc(t('Anlage löschen …'))}</button></div>`);
  }
  out.push('</section>');
  return out.join('');
}

cards.data = { tabs: ['daten'], order: 100, html: dataCardHtml };

async function deletePlant(how) {
  const title = plantTitle() || t('Anlage');
  const q = how === 'delete'
    ? t('Anlage „{title}“ mit der gesamten Aufzeichnung löschen? Das lässt sich nicht rückgängig machen.', { title })
    : t('Aufzeichnung, ETS-Projekt und Notizen von „{title}“ löschen? Das lässt sich nicht rückgängig machen.', { title });
  if (!confirm(q)) return;
  const id = COL.status?.plant ?? 'main';
  try {
    const r = how === 'delete'
      ? await fetch(`/api/plants/${encodeURIComponent(id)}`, { method: 'DELETE' })
      : await fetch('/api/reset-plant', { method: 'POST' });
    const doc = await r.json().catch(() => null);
    if (!doc?.ok) throw new Error(doc?.error ?? String(r.status));
  } catch (e) {
    return toast(t('Löschen nicht möglich: {error}', { error: srv(e instanceof TypeError ? t('Keine Verbindung zum Collector') : e.message) }));
  }
  await idbSet(IDB_KEY, null);
  if (how === 'delete') location.href = `${window.BV_ROOT ?? ''}/`;
  else location.reload();
  return undefined;
}

clicks.bvaexport = () => exportPlant();
clicks.plantdel = (el) => deletePlant(el.dataset.plantdel);
