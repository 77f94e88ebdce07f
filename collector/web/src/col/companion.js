// The phone app's companion mode: showing the page of a Mac/PC collector in the same network,
// the way back to the app's own collector, and keeping the screen awake while recording here.
import { $, store, toast } from '../shell/dom.js';
import { esc } from '../shell/format.js';
import { isLocalCollector } from '../shell/plant.js';
import { cards, changes, clicks, hooks } from '../shell/registry.js';
import { COL } from '../shell/state.js';
import { srv } from '../shell/srv.js';
import { t } from '../shell/t.js';
import { validHome } from './cp.js';

const HOME_KEY = 'bv-app-home';
const AWAKE_KEY = 'bv-awake';
const FAIL_TOAST_MS = 800;
const RETRY_MS = 1800;

export const onIOS = () => ['ios', 'android'].includes(COL.status?.platform);
const params = () => new URLSearchParams(location.search);
const wait = (ms) => new Promise((ok) => setTimeout(ok, ms));

// The app's own port, remembered for this browser session of the Mac/PC page.
export function appHome() {
  try {
    return validHome(sessionStorage.getItem(HOME_KEY));
  } catch {
    return null;
  }
}

// Remembers `home` when the app opened this page; only a port number counts.
function keepHome() {
  const p = params();
  if (!p.has('app')) return;
  const home = validHome(p.get('home'));
  if (home == null) return;
  try {
    sessionStorage.setItem(HOME_KEY, String(home));
  } catch {
    /* no session storage: no way back link */
  }
}

function wayBackLink() {
  const home = appHome();
  if (home == null || $('#appBack')) return;
  const a = document.createElement('a');
  a.id = 'appBack';
  a.className = 'app-back';
  a.href = `http://127.0.0.1:${home}/?local=1`;
  a.title = t('Zurück zur App: Aufzeichnung auf diesem Gerät oder anderen Mac/PC wählen');
  a.textContent = t('⇄ Verbindung');
  document.body.appendChild(a);
}

const goTo = (url) => location.assign(`${String(url).replace(/\/+$/, '')}/?app=1&home=${location.port}`);

async function post(body) {
  const r = await fetch('/api/companion', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  return r.json().catch(() => ({ ok: false, error: t('HTTP {status}', { status: r.status }) }));
}

// Called right after the first status: true when the page leaves for the remembered Mac/PC.
// Only the phone app stores a companion address, so only its page asks for one.
export async function companionAutoConnect() {
  if (!onIOS() || !isLocalCollector() || COL.status?.headless || params().has('local')) return false;
  let url = '';
  try {
    const r = await fetch('/api/companion', { cache: 'no-store' });
    url = r.ok ? (await r.json())?.url ?? '' : '';
  } catch {
    return false;
  }
  if (!url) return false;
  let j;
  try {
    j = await post({ url, check: true });
  } catch {
    j = { ok: false };
  }
  if (j?.ok && j.url) {
    goTo(j.url);
    return true;
  }
  setTimeout(() => toast(j?.error ? srv(j.error) : t('Mac/PC nicht erreichbar – Aufzeichnung auf diesem Gerät')), FAIL_TOAST_MS);
  return false;
}

export async function companionConnect(input, remember = true) {
  const url = String(input ?? '').trim();
  if (!url) {
    toast(t('Bitte die Adresse des Mac/PC eingeben, z. B. 192.168.1.20'));
    return;
  }
  toast(t('Verbinde …'));
  try {
    let j;
    try {
      j = await post({ url, check: !remember });
    } catch {
      // the app's own server opens again only a moment after the app returns from the background
      await wait(RETRY_MS);
      j = await post({ url, check: !remember });
    }
    if (j?.ok && j.url) goTo(j.url);
    else toast(j?.error ? srv(j.error) : t('Keine Verbindung'));
  } catch {
    toast(t('Keine Verbindung'));
  }
}

export async function companionForget() {
  try {
    await post({ url: '' });
  } catch {
    /* the toast below still tells what the user asked for */
  }
  toast(t('Begleit-Modus beendet – Aufzeichnung auf diesem Gerät'));
  hooks.redrawSettings?.();
}

const companionShown = () => onIOS() && isLocalCollector();

export function companionCardHtml(inSettings) {
  if (!companionShown()) return '';
  return `<div class="panel comp-card"><h3>${esc(t('Mit Mac oder PC verbinden'))}</h3>`
    + `<p class="muted">${esc(t('Busvane gibt es auch für den Mac/PC. Dort zeichnet es dauerhaft auf, und diese App zeigt die Aufzeichnung an. Die Adresse steht am Mac/PC in der Übersicht neben dem QR-Code für das Smartphone.'))}</p>`
    + companionFormHtml(t('z. B. 192.168.1.20:8780'))
    + `<p class="muted">${esc(t('Die App merkt sich die Verbindung und öffnet beim nächsten Start direkt den Mac/PC.'))}</p>`
    + (inSettings ? `<button type="button" class="linkbtn" data-companionforget="1">${esc(t('Begleit-Modus beenden'))}</button>` : '')
    + '</div>';
}

const companionFormHtml = (ph) => `<form class="comp-form" data-companionform="1"><input name="addr" placeholder="${esc(ph)}" autocomplete="off" spellcheck="false" inputmode="url">`
  + `<button type="submit" class="btn">${esc(t('Verbinden'))}</button></form>`;

// The phone app's start page instead of the onboarding.
export function phoneStartHtml() {
  const android = COL.status?.platform === 'android';
  return `<div class="phone-start"><h1>Busvane</h1><h2>${esc(t('Willkommen'))}</h2><p>${esc(t('Wie möchtest du die App nutzen?'))}</p>`
    + `<div class="panel"><h3>${esc(t('Mac oder PC ansehen'))}</h3><p class="muted">${esc(t('Zeigt die Aufzeichnung deines Mac/PC.'))}</p>`
    + companionFormHtml(t('z. B. 192.168.1.20'))
    + `<p class="muted">${esc(t('Die Adresse steht am Mac/PC unter „Übersicht“ beim QR-Code.'))}</p></div>`
    + `<div class="panel"><h3>${esc(android ? t('Hier am Smartphone aufzeichnen') : t('Hier am iPhone aufzeichnen'))}</h3>`
    + `<p class="muted">${esc(t('Direkt mit einer KNX-IP-Schnittstelle im WLAN – aufgezeichnet wird, solange die App offen ist.'))}</p>`
    + `<button type="button" class="btn" data-phonelocal="1">${esc(t('Einrichten'))}</button></div>`
    + `<button type="button" class="linkbtn" data-onbsample="1">${esc(t('Beispielanlage ansehen'))}</button></div>`;
}

// ---- keeping the screen awake ----------------------------------------------------------------

let lock = null;

export const keepAwake = () => store.get(AWAKE_KEY, false) === true;

export async function applyWakeLock() {
  try {
    if (keepAwake() && document.visibilityState === 'visible' && navigator.wakeLock && !lock) {
      lock = await navigator.wakeLock.request('screen');
      lock.addEventListener('release', () => { lock = null; });
    } else if (!keepAwake() && lock) {
      const l = lock;
      lock = null;
      await l.release();
    }
  } catch {
    /* refused or not offered: the screen may go off */
  }
}

export function awakeCardHtml() {
  if (!companionShown()) return '';
  const can = typeof navigator !== 'undefined' && !!navigator.wakeLock;
  return `<div class="panel"><h3>${esc(t('Aufzeichnen auf diesem Gerät'))}</h3>`
    + `<p class="muted">${esc(t('iPhone und iPad halten Apps im Hintergrund nach kurzer Zeit an. Aufgezeichnet wird deshalb nur, solange Busvane offen ist. Für längere Aufzeichnungen den Mac/PC oder einen festen Collector verwenden.'))}</p>`
    + `<label class="chk"><input type="checkbox" data-awake="1"${keepAwake() ? ' checked' : ''}${can ? '' : ' disabled'}> ${esc(t('Bildschirm anlassen, solange die App offen ist'))}`
    + `${can ? '' : ` <span class="muted">${esc(t('(auf diesem Gerät nicht verfügbar)'))}</span>`}</label></div>`;
}

changes.awake = (el) => {
  store.set(AWAKE_KEY, !!el.checked);
  applyWakeLock();
};
clicks.companionforget = () => companionForget();
cards.companion = { tabs: ['verbindung', 'onb'], order: 60, html: (form) => companionCardHtml(!!form?.edit) };
cards.awake = { tabs: ['verbindung'], order: 61, html: () => awakeCardHtml() };
hooks.companionCheck = companionAutoConnect;
hooks.companionCardHtml = companionCardHtml;
hooks.phoneStartHtml = phoneStartHtml;

if (typeof document !== 'undefined') {
  keepHome();
  wayBackLink();
  document.addEventListener('submit', (ev) => {
    const f = ev.target.closest?.('[data-companionform]');
    if (!f) return;
    ev.preventDefault();
    companionConnect(f.elements.addr.value, true);
  });
  document.addEventListener('visibilitychange', applyWakeLock);
  setTimeout(applyWakeLock, 1500);
}
