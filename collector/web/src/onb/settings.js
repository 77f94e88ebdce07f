// Settings cards of the collector itself: the access password, the language and, in the desktop
// program's window, its updates.
import { colPoll } from '../client/col.js';
import { $, toast } from '../shell/dom.js';
import { esc, fT } from '../shell/format.js';
import { cards, clicks, hooks } from '../shell/registry.js';
import { COL } from '../shell/state.js';
import { t } from '../shell/t.js';
import { updateLine } from './pure.js';
import { inPhoneApp, onCollectorPc } from './state.js';

const MIN_PW = 6;
const UPDATE_POLL_MS = 3000;
const UPDATE_REFRESH_MS = 800;

export const LANGS = [
  ['auto', t('Automatisch (Sprache des Systems)')], ['de', 'Deutsch'], ['en', 'English'], ['nl', 'Nederlands'],
  ['fr', 'Français'], ['it', 'Italiano'], ['es', 'Español'],
];

export function accessCardHtml() {
  if (!onCollectorPc() || inPhoneApp()) return '';
  const st = COL.status ?? {};
  const set = !!st.accessPw;
  // with lock-local on, this computer is asked too
  const here = st.lockLocal
    ? t('Auch am Rechner selbst wird nach dem Kennwort gefragt, solange die Sperre für diesen Rechner eingeschaltet ist.')
    : t('Am Rechner selbst wird nie nach dem Kennwort gefragt.');
  const out = [`<section class="card" id="accessCard"><h3>${esc(t('Zugangskennwort'))}</h3>`
    + `<p class="muted">${esc(t('Schützt den Zugriff über das Netz – vom Smartphone, über VPN oder im Browser eines anderen Rechners. Empfohlen, wenn Busvane beim Kunden läuft.'))} ${esc(here)}</p>`
    + `<div class="statebox ${set ? 'ok' : ''}"><b>${esc(set ? t('Kennwort ist gesetzt') : t('Kein Kennwort'))}</b>`
    + `<small>${esc(set ? t('Andere Geräte müssen sich einmal anmelden.') : t('Jedes Gerät im Netz kann die Oberfläche öffnen.'))}</small></div>`];
  if (st.accessPwFixed) {
    out.push(`<p class="muted small" id="accessFixed">${esc(t('Das Kennwort wurde beim Start festgelegt (BV_PASSWORD) und lässt sich nur dort ändern.'))}</p>`);
  } else {
    out.push(`<form class="pwform" data-accessform="1"><input id="accessPw" type="password" autocomplete="new-password" placeholder="${esc(set ? t('Neues Kennwort') : t('Kennwort (mind. 6 Zeichen)'))}">`
      + `<button type="submit" class="btn primary">${esc(set ? t('Ändern') : t('Kennwort setzen'))}</button></form>`
      + (set ? `<button type="button" class="link" data-accessoff="1">${esc(t('Kennwort entfernen'))}</button>` : ''));
  }
  out.push('</section>');
  return out.join('');
}

export async function setAccessPw(pw) {
  if (pw && pw.length < MIN_PW) return toast(t('Bitte mindestens 6 Zeichen verwenden.'));
  let doc;
  try {
    const r = await fetch('/api/access-password', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ password: pw }),
    });
    doc = await r.json().catch(() => ({ error: String(r.status) }));
  } catch {
    return toast(t('Keine Verbindung zum Collector'));
  }
  if (doc?.error) return toast(doc.error);
  await colPoll();
  toast(doc?.accessPw ? t('Zugangskennwort gesetzt') : t('Zugangskennwort entfernt'));
  return hooks.renderOnb?.();
}

export function langCardHtml() {
  if (!onCollectorPc()) return '';
  const cur = COL.status?.lang || 'auto';
  return `<section class="card" id="langCard"><h3>${esc(t('Sprache'))}</h3><p class="muted">${esc(t('Standardmäßig folgt Busvane der Sprache des Systems.'))}</p>`
    + `<select id="langSel" aria-label="${esc(t('Sprache'))}">${LANGS.map(([id, label]) => `<option value="${id}"${id === cur ? ' selected' : ''}>${esc(label)}</option>`).join('')}</select></section>`;
}

const bridge = () => (typeof window !== 'undefined' ? window.bvDesktop : undefined);

export function updateCardHtml() {
  if (!bridge() || inPhoneApp()) return '';
  return `<section class="card" id="updCard"><h3>${esc(t('Updates'))}</h3>`
    + `<p class="muted">${esc(t('Busvane sucht beim Start und alle 12 Stunden automatisch nach neuen Versionen und fragt, bevor etwas installiert wird.'))}</p>`
    + `<div class="statebox"><b id="updVer">Busvane</b><small id="updLine"></small></div>`
    + `<button type="button" class="btn" data-updcheck="1">${esc(t('Jetzt nach Updates suchen'))}</button></section>`;
}

export async function fillUpdateCard() {
  const line = $('#updLine');
  if (!line || !bridge()) return;
  let info = null;
  try {
    info = await bridge().invoke('update_info');
  } catch {
    info = null;
  }
  const l = $('#updLine');
  if (!l) return;
  l.textContent = updateLine(info, (ms) => fT(ms));
  if (info?.version) $('#updVer').textContent = t('Busvane {version}', { version: info.version });
}

cards.access = { tabs: ['verbindung'], order: 70, html: accessCardHtml };
cards.lang = { tabs: ['allgemein'], order: 90, html: langCardHtml };
cards.update = { tabs: ['allgemein'], order: 95, html: updateCardHtml, mount: () => { fillUpdateCard(); } };

clicks.accessoff = () => setAccessPw('');
clicks.updcheck = async () => {
  try {
    await bridge()?.invoke('check_updates');
  } catch {
    /* the line below tells what the desktop program knows */
  }
  setTimeout(fillUpdateCard, UPDATE_REFRESH_MS);
};

export function installSettings() {
  document.addEventListener('submit', (ev) => {
    if (!ev.target?.dataset?.accessform) return;
    ev.preventDefault();
    setAccessPw($('#accessPw')?.value ?? '');
  });
  if (bridge()) setInterval(fillUpdateCard, UPDATE_POLL_MS);
}
