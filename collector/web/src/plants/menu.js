// The plant menu "Anlagen", new plants and their abort, and the collector links ("Andere Busvane
// öffnen").
import { companionConnect, onIOS } from '../col/companion.js';
import { store, toast } from '../shell/dom.js';
import { esc } from '../shell/format.js';
import { closeOverlay, overlay } from '../shell/overlay.js';
import { isLocalCollector, loopbackPage, plantTitle } from '../shell/plant.js';
import { clicks, hooks } from '../shell/registry.js';
import { COL, S } from '../shell/state.js';
import { srv } from '../shell/srv.js';
import { t } from '../shell/t.js';
import { abortTarget, addLink, baseOf, linkHref, mayDelete, plantHref, plantLine } from './plants.js';

const FROM_KEY = 'bv-newplant-from';
const root = () => window.BV_ROOT ?? '';
const goPlant = (base) => location.assign(plantHref(base, root()));
const thisPlant = () => COL.status?.plant ?? 'main';

async function getJson(path) {
  const r = await fetch(path, { cache: 'no-store' });
  const j = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(j?.error || t('HTTP {status}', { status: r.status }));
  return j;
}

export async function newPlant() {
  if (!(COL.on && isLocalCollector() && S.project)) {
    if (hooks.startOnboarding) hooks.startOnboarding();
    return;
  }
  try {
    const r = await fetch('/api/plants', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
    const j = await r.json().catch(() => ({}));
    if (!j?.ok) throw new Error(j?.error || t('HTTP {status}', { status: r.status }));
    store.set(FROM_KEY, { id: j.id, base: baseOf(thisPlant()), name: plantTitle() });
    location.assign(`${root()}${j.base}/`);
  } catch (e) {
    toast(t('Neue Anlage nicht möglich: {error}', { error: srv(e.message) }));
  }
}

// Whether the onboarding offers the way back: a further plant without project, on the
// collector's computer.
export const newPlantAbortable = () => COL.on && thisPlant() !== 'main' && !S.project && isLocalCollector();

// The abort links of the onboarding: `top` above the form, else in the action row; '' when not offered.
export function newPlantBack(top) {
  if (!newPlantAbortable()) return '';
  const mem = store.get(FROM_KEY, null);
  const name = mem?.id === thisPlant() ? mem.name : '';
  const label = top ? (name ? t('← Abbrechen – zurück zu {name}', { name }) : t('← Abbrechen'))
    : (name ? t('Abbrechen – zurück zu {name}', { name }) : t('Abbrechen'));
  return `<button type="button" class="${top ? 'linkbtn np-back' : 'btn'}" data-plantabort="1">${esc(label)}</button>`;
}

// Deletes the new plant unless it recorded meanwhile (the status is read again first), then
// goes back to where it was made.
export async function abortNewPlant() {
  const id = thisPlant();
  const mem = store.get(FROM_KEY, null);
  let st = null;
  try {
    st = await getJson('/api/status');
  } catch {
    st = null;
  }
  if (st && mayDelete(st) && id !== 'main') {
    await fetch(`/api/plants/${encodeURIComponent(id)}`, { method: 'DELETE' }).catch(() => {});
  }
  try {
    localStorage.removeItem(FROM_KEY);
  } catch {
    /* nothing remembered */
  }
  goPlant(abortTarget(mem, id));
}

export async function saveRemotes(list) {
  try {
    const r = await fetch('/api/remotes', { method: 'PUT', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ remotes: list }) });
    if (!r.ok) throw new Error(String(r.status));
  } catch {
    toast(t('Speichern nicht möglich'));
  }
}

// Opens a collector link: inside the phone app as the remembered companion, on the collector's own
// screen through the companion check, elsewhere directly.
export function openLink(url) {
  closeOverlay();
  if (onIOS() && isLocalCollector()) return companionConnect(url, true);
  if (loopbackPage()) return companionConnect(url, false);
  location.assign(linkHref(url));
  return undefined;
}

function menuHtml(plants, links, linksErr) {
  const local = isLocalCollector();
  const rows = plants.map((p, i) => `<button type="button" class="pm-plant" data-pmgo="${i}">`
    + `<i class="dot ${p.state === 'connected' ? 'd-live' : 'd-mute'}"></i>`
    + `<span class="pm-t"><b>${esc(p.name || t('Neue Anlage'))}</b><small>${esc(plantLine(p))}</small></span>`
    + `${p.current ? `<span class="pill ok">${esc(t('geöffnet'))}</span>` : ''}</button>`).join('');
  const add = local ? `<button type="button" class="btn" data-pmnew="1">${esc(t('+ Neue Anlage'))}</button>`
    + `<p class="muted pm-hint">${esc(t('Kunde mit eigenem Aufzeichner? „+ Neue Anlage“, ETS-Projekt importieren, dann Verbindung → „Collector beim Kunden“.'))}</p>` : '';
  let linkRows;
  if (linksErr) linkRows = `<p class="muted">${esc(srv(linksErr))}</p>`;
  else if (!links.length) linkRows = `<p class="muted">${esc(t('Noch keine.'))}</p>`;
  else {
    linkRows = links.map((l, i) => `<div class="pm-link"><button type="button" class="pm-plant" data-pmlink="${i}">`
      + `<span class="pm-t"><b>${esc(l.name || l.url)}</b><small>${esc(l.url)}</small></span></button>`
      + `${local ? `<button type="button" class="btn small" data-pmdel="${i}" title="${esc(t('Aus der Liste entfernen'))}">✕</button>` : ''}</div>`).join('');
  }
  const form = local && !linksErr ? `<div class="plant-add"><label>${esc(t('Name'))}<input id="pmName" placeholder="${esc(t('z. B. Familie Gruber'))}" autocomplete="off"></label>`
    + `<label>${esc(t('Adresse'))}<input id="pmUrl" placeholder="${esc(t('Adresse, z. B. 10.8.0.12:8780'))}" autocomplete="off" spellcheck="false"></label>`
    + `<button type="button" class="btn" data-pmadd="1">${esc(t('Hinzufügen'))}</button></div>` : '';
  return `<div class="pm"><h2>${esc(t('Anlagen'))}</h2><div class="pm-list">${rows}</div>${add}`
    + `<h3>${esc(t('Andere Busvane öffnen'))} <small class="muted">${esc(t('– deren Oberfläche direkt ansehen (über VPN oder im selben Netz)'))}</small></h3>`
    + `<div class="pm-list">${linkRows}</div>${form}`
    + `<div class="pm-foot"><button type="button" class="btn" data-closeov="1">${esc(t('Schließen'))}</button></div></div>`;
}

export async function plantMenu() {
  if (!COL.on) return;
  let plants = [];
  let links = [];
  let linksErr = '';
  try {
    plants = (await getJson('/api/plants'))?.plants ?? [];
  } catch {
    plants = [];
  }
  try {
    const j = await getJson('/api/remotes');
    links = Array.isArray(j?.remotes) ? j.remotes : [];
  } catch (e) {
    linksErr = e.message;
  }
  const body = overlay(menuHtml(plants, links, linksErr), { label: t('Anlagen') });
  body.addEventListener('click', async (ev) => {
    const b = ev.target.closest('button');
    if (!b) return;
    const d = b.dataset;
    if (d.pmgo != null) {
      const p = plants[+d.pmgo];
      if (p) goPlant(p.base);
    } else if (d.pmnew != null) {
      closeOverlay();
      await newPlant();
    } else if (d.pmlink != null) {
      const l = links[+d.pmlink];
      if (l) await openLink(l.url);
    } else if (d.pmdel != null) {
      await saveRemotes(links.filter((_, i) => i !== +d.pmdel));
      await plantMenu();
    } else if (d.pmadd != null) {
      const next = addLink(links, body.querySelector('#pmName').value, body.querySelector('#pmUrl').value);
      if (!next) {
        toast(t('Bitte die Adresse eingeben, z. B. 10.8.0.12:8780'));
        return;
      }
      await saveRemotes(next);
      await plantMenu();
    }
  });
}

hooks.openPlantMenu = plantMenu;
hooks.newPlant = newPlant;
hooks.newPlantBack = newPlantBack;
hooks.newPlantAbortHtml = () => newPlantBack(false);
hooks.abortNewPlant = abortNewPlant;
clicks.plantabort = () => abortNewPlant();
clicks.plantnew2 = () => newPlant();
clicks.plantlist = () => plantMenu();
