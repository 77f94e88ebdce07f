// The collector page `col`: a reduced page for a recorder installed at the customer's site.
// Only the KNX interface matters here; the analysis is done in the office.
import { $, toast } from '../shell/dom.js';
import { esc, fN } from '../shell/format.js';
import { dotCls } from '../shell/conn.js';
import { clicks, hooks, views } from '../shell/registry.js';
import { COL, MODES, S } from '../shell/state.js';
import { srv } from '../shell/srv.js';
import { t } from '../shell/t.js';
import { setView } from '../shell/views.js';
import { sortFound } from '../onb/pure.js';
import { cpAgo, cpStateInfo, isIpv4, lanHosts, modeFor, onlyIface, rxSince } from './cp.js';

const POLLS = 12;
const POLL_MS = 700;

export const CP = { host: '', port: 3671, mode: 'busmon', found: null, blocked: false, searching: false, result: null, init: false };

export const collectorOnly = () => COL.on && !!(COL.status?.standalone || COL.status?.headless);

const wait = (ms) => new Promise((ok) => setTimeout(ok, ms));
const shown = () => S.view === 'col' && !!$('#view .cpv');

async function status() {
  const r = await fetch('/api/status', { cache: 'no-store' });
  if (!r.ok) throw new Error(String(r.status));
  COL.status = await r.json();
  return COL.status;
}

export function cpInit() {
  if (CP.init) return;
  CP.init = true;
  const f = COL.status?.iface;
  if (f?.host && f.mode !== 'collector') {
    CP.host = f.host;
    CP.port = f.port || 3671;
    CP.mode = f.mode || 'busmon';
  } else cpSearch();
}

export const cpState = () => cpStateInfo(COL.status);

export function cpStatusHtml() {
  const s = cpState();
  const db = COL.status?.db ?? {};
  const since = db.first_ms ? new Date(db.first_ms).toLocaleDateString() : '–';
  return `<div class="cp-light cp-${s.light}"><i class="dot ${dotCls(s.light)}"></i></div>`
    + `<div class="cp-st"><b>${esc(s.head)}</b> <span>${esc(s.sub)}</span></div>`
    + `<div class="cp-figs"><div><b>${esc(fN(db.count ?? 0))}</b><small>${esc(t('Telegramme gespeichert'))}</small></div>`
    + `<div><b>${esc(cpAgo(db.last_ms, Date.now()))}</b><small>${esc(t('letztes Telegramm'))}</small></div>`
    + `<div><b>${esc(since)}</b><small>${esc(t('Aufzeichnung seit'))}</small></div></div>`;
}

export function cpResultHtml() {
  const r = CP.result;
  if (!r) return '';
  if (r === 'busy') return `<p class="cp-busy">${esc(t('Verbinde mit {host} …', { host: CP.host }))}</p>`;
  if (r.check) return `<p class="cp-err">${esc(r.msg)}</p>`;
  if (r.ok) {
    const n = rxSince(COL.status?.connection?.received, r.rx0);
    const more = n > 0 ? t('Seit dem Verbinden {n} Telegramme empfangen.', { n: fN(n) })
      : t('Sobald auf dem Bus etwas passiert, steigt oben der Zähler.');
    return `<p class="cp-ok">${t('<b>Verbunden und gespeichert.</b> Der Collector zeichnet auf und verbindet sich nach einem Neustart von selbst wieder. ')}${esc(more)}</p>`;
  }
  return `<p class="cp-err">${t('<b>Noch keine Verbindung.</b> {message} Die Einstellung ist gespeichert, der Collector versucht es weiter. Prüfen: IP-Adresse richtig? Schnittstelle eingeschaltet? Alle Tunnel belegt (z. B. durch die ETS)?', { message: esc(r.msg) })}</p>`;
}

function foundHtml() {
  if (CP.searching) return `<p class="muted">${esc(t('Suche im Netz dieses Rechners …'))}</p>`;
  if (!CP.found) return '';
  if (!CP.found.length) {
    if (CP.blocked && hooks.lanBlockedHtml) return hooks.lanBlockedHtml(false);
    return `<p class="muted">${esc(t('Keine Schnittstelle automatisch gefunden – IP-Adresse bitte unten eintragen.'))}</p>`;
  }
  return `<div class="cp-found">${sortFound(CP.found).map((d) => {
    const i = CP.found.indexOf(d);
    const chips = hooks.ifaceChips ? hooks.ifaceChips(d) : '';
    return `<button type="button" class="cp-dev${d.host === CP.host ? ' on' : ''}" data-cppick="${i}">`
      + `<b>${esc(d.name || t('KNX/IP-Gerät'))}</b><small>${esc([d.pa, `IP ${d.host}`].filter(Boolean).join(' · '))}</small><span class="chips">${chips}</span></button>`;
  }).join('')}</div>`;
}

export function cpIfaceHtml() {
  const st = COL.status;
  const connecting = st?.connection?.state === 'connecting' || CP.result === 'busy';
  const modes = Object.entries(MODES).map(([k, m]) => `<button type="button" data-cpmode="${k}" aria-pressed="${CP.mode === k}" title="${esc(m.text)}">`
    + `${esc(m.recommended ? t('{title} (empfohlen)', { title: m.title }) : m.title)}</button>`).join('');
  return `<div class="cp-card-h"><span class="cp-num">1</span><div><h3>${esc(t('KNX-Schnittstelle'))}</h3>`
    + `<p class="muted">${esc(t('Die IP-Schnittstelle oder der IP-Router, über den dieser Rechner mithört.'))}</p></div></div>`
    + `<div class="cp-row"><span>${esc(t('Gefundene Schnittstellen antippen oder die IP-Adresse eintragen.'))}</span>`
    + `<button type="button" class="btn" id="cpSearch" data-cpsearch="1"${CP.searching ? ' disabled' : ''}>${esc(t('Suchen'))}</button></div>`
    + foundHtml()
    + `<div class="cp-form"><label>${esc(t('IP-Adresse der Schnittstelle'))}<input id="cpHost" data-cpf="host" value="${esc(CP.host)}" placeholder="${esc(t('z. B. 192.168.1.50'))}" autocomplete="off" spellcheck="false" inputmode="decimal"></label>`
    + `<label class="cp-port">${esc(t('Port'))}<input id="cpPort" data-cpf="port" value="${esc(CP.port || '')}" inputmode="numeric"></label></div>`
    + `<div class="seg cp-modes">${modes}</div>`
    + `<div class="cp-acts">${st?.iface?.host ? `<button type="button" class="btn" id="cpOff" data-cpoff="1">${esc(t('Schnittstelle trennen'))}</button>` : ''}`
    + `<button type="button" class="btn cp-go" id="cpGo" data-cpgo="1"${!String(CP.host).trim() || connecting ? ' disabled' : ''}>${esc(t('Verbinden & speichern'))}</button></div>`
    + `<div id="cpResult">${cpResultHtml()}</div>`;
}

function officeHtml() {
  const hosts = lanHosts(COL.status?.lan);
  if (!hosts.length) return '';
  return `<div class="cp-card-h"><span class="cp-num">2</span><div><h3>${esc(t('Im Büro eintragen'))}</h3>`
    + `<p class="muted">${esc(t('In Busvane im Büro: Einstellungen → Verbindung → „Collector beim Kunden“, diese Adresse und das Zugangskennwort.'))}</p></div></div>`
    + `<p class="cp-addrs">${hosts.map((h) => `<code>${esc(h)}</code>`).join(' ')}</p>`;
}

export function renderCollector(el) {
  cpInit();
  el.innerHTML = `<div class="cpv"><header class="cp-head"><span class="logo" aria-hidden="true">B</span><div>`
    + `<h1>${esc(t('Busvane Collector'))}</h1><p class="muted">${esc(t('Dieser Rechner zeichnet den KNX-Bus auf. Ausgewertet wird im Büro mit Busvane.'))}</p></div></header>`
    + `<section class="panel cp-status" id="cpStatus">${cpStatusHtml()}</section>`
    + `<section class="panel cp-card" id="cpIface">${cpIfaceHtml()}</section>`
    + `<section class="panel cp-card" id="cpOffice">${officeHtml()}</section>`
    + `<footer class="cp-foot"><span>${esc(t('Version {version}', { version: COL.status?.version ?? '' }))}</span>`
    + `<button type="button" class="linkbtn" data-cpfull="1">${esc(t('Vollständige Ansicht (ETS-Projekt, Auswertung) …'))}</button></footer></div>`;
}

// Redraws the interface card and keeps the focus on the element that had it.
export function rerenderCpIface() {
  const el = shown() && $('#cpIface');
  if (!el) return;
  const id = document.activeElement?.id;
  const pos = document.activeElement?.selectionStart;
  el.innerHTML = cpIfaceHtml();
  const back = id && document.getElementById(id);
  if (back) {
    back.focus();
    if (pos != null && back.setSelectionRange) back.setSelectionRange(pos, pos);
  }
}

export function updateCollectorPage() {
  if (!shown()) return;
  $('#cpStatus').innerHTML = cpStatusHtml();
  const res = $('#cpResult');
  if (res) res.innerHTML = cpResultHtml();
  const office = $('#cpOffice');
  if (office) office.innerHTML = officeHtml();
}

export async function cpSearch() {
  if (CP.searching) return;
  CP.searching = true;
  rerenderCpIface();
  try {
    const r = await fetch(`/api/search?host=${encodeURIComponent(CP.host.trim())}`, { cache: 'no-store' });
    const doc = await r.json();
    CP.found = Array.isArray(doc?.devices) ? doc.devices : [];
    CP.blocked = !!doc?.blocked;
  } catch {
    CP.found = [];
    CP.blocked = false;
  }
  CP.searching = false;
  const one = !CP.host.trim() && onlyIface(CP.found);
  if (one) pick(one);
  rerenderCpIface();
}

function pick(d) {
  CP.host = d.host;
  CP.port = 3671;
  CP.result = null;
  CP.mode = modeFor(d, CP.mode);
}

const settled = (s) => ['connected', 'retrying', 'error'].includes(s?.connection?.state);

export async function cpConnect() {
  const host = String(CP.host).trim();
  if (!host || CP.result === 'busy') return;
  if (!isIpv4(host)) {
    CP.result = { ok: false, check: true, msg: t('Bitte eine IP-Adresse wie 192.168.1.50 eintragen.') };
    rerenderCpIface();
    return;
  }
  CP.host = host;
  CP.result = 'busy';
  rerenderCpIface();
  try {
    const port = Number(CP.port) || 3671;
    const r = await fetch('/api/connect', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ host, port, mode: CP.mode }),
    });
    const j = await r.json().catch(() => ({}));
    if (!r.ok || j.ok === false) {
      CP.result = { ok: false, msg: srv(j.error || t('HTTP {status}', { status: r.status })) };
    } else {
      let st = null;
      for (let i = 0; i < POLLS; i++) {
        await wait(POLL_MS);
        st = await status();
        if (settled(st)) break;
      }
      const c = st?.connection;
      CP.result = c?.state === 'connected' ? { ok: true, rx0: c.received ?? 0 }
        : { ok: false, msg: c?.message ? srv(c.message) : t('Die Schnittstelle antwortet nicht.') };
    }
  } catch {
    CP.result = { ok: false, msg: t('Keine Verbindung zum Collector.') };
  }
  rerenderCpIface();
  updateCollectorPage();
}

export async function cpDisconnect() {
  if (!confirm(t('Schnittstelle trennen? Danach zeichnet dieser Rechner nicht mehr auf.'))) return;
  try {
    await fetch('/api/disconnect', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
    await status();
  } catch {
    toast(t('Keine Verbindung zum Collector.'));
  }
  CP.result = null;
  rerenderCpIface();
  updateCollectorPage();
}

export function renderCollectorBind() {
  document.addEventListener('input', (ev) => {
    const f = ev.target.dataset?.cpf;
    if (!f || !ev.target.closest('.cpv')) return;
    CP[f] = ev.target.value;
    if (f === 'host') {
      const go = $('#cpGo');
      if (go) go.disabled = !CP.host.trim() || CP.result === 'busy';
    }
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && ev.target.id === 'cpHost' && ev.target.closest('.cpv')) cpConnect();
  });
}

views.col = renderCollector;
clicks.cpsearch = () => cpSearch();
clicks.cppick = (el) => {
  const d = CP.found?.[+el.dataset.cppick];
  if (!d) return;
  pick(d);
  rerenderCpIface();
};
clicks.cpmode = (el) => {
  CP.mode = el.dataset.cpmode;
  rerenderCpIface();
};
clicks.cpgo = () => cpConnect();
clicks.cpoff = () => cpDisconnect();
clicks.cpfull = () => {
  if (S.project) setView('live');
  else if (hooks.startOnboarding) hooks.startOnboarding();
  else setView('onb');
};
const prevAfterPoll = hooks.afterPoll;
hooks.afterPoll = () => {
  prevAfterPoll?.();
  if (S.view === 'col') updateCollectorPage();
};
if (typeof document !== 'undefined') renderCollectorBind();
