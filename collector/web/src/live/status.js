// The status card of the overview and its background-recording row.
import { colPoll } from '../client/col.js';
import { connState, dotCls } from '../shell/conn.js';
import { $, toast } from '../shell/dom.js';
import { esc } from '../shell/format.js';
import { isLocalCollector } from '../shell/plant.js';
import { clicks, hooks, views } from '../shell/registry.js';
import { COL, MODES, S } from '../shell/state.js';
import { t } from '../shell/t.js';

const help = (key) => `<button type="button" class="help" data-help="${key}" title="${esc(t('Erklärung'))}">?</button>`;
const row = (label, value) => `<div class="st-row"><span class="st-k">${label}</span><span class="st-v">${value}</span></div>`;

function ifaceSettings() {
  return COL.status?.iface ?? S.project?.iface ?? {};
}

function ifaceText() {
  const c = COL.status?.connection ?? {};
  const set = ifaceSettings();
  const host = c.host || set.host || S.project?.iface?.host || '';
  if (!host) return '–';
  const port = c.port || set.port || S.project?.iface?.port || 3671;
  const dev = COL.dev && COL.dev.host === host ? COL.dev : null;
  const parts = [`${dev?.pa ? `${dev.pa} · ` : ''}${host}:${port}`];
  if (c.tunnel_pa) parts.push(t('Tunnel {pa}', { pa: c.tunnel_pa }));
  if (dev?.name) parts.push(dev.name);
  return parts.join(' · ');
}

function layerText() {
  const layer = COL.status?.connection?.layer;
  if (layer) return layer === 'busmon' ? t('Busmonitor') : layer === 'routing' ? t('Routing') : t('Tunnel (Link-Layer)');
  const mode = ifaceSettings().mode;
  return MODES[mode]?.title ?? '–';
}

function obsText() {
  const ml = S.monitorLine;
  if (!ml) return '–';
  let s = t('Linie {line}', { line: ml });
  const name = S.project?.lines?.[ml]?.name;
  if (name) s += ` · ${name}`;
  if (S.obsLine && S.obsLine === ml) s += ` · ${t('laut Routingzähler')}`;
  return s;
}

function etsText() {
  const p = S.project;
  if (!p?.file) return '–';
  return [p.name, p.etsVer].filter(Boolean).join(' ');
}

// The "Hintergrund" row: only when the collector can run as a background service.
export function serviceRowHtml() {
  const svc = COL.status?.service;
  if (!COL.on || !svc?.supported) return '';
  const on = !!svc.installed;
  const tip = on
    ? t('Der Collector startet mit dem Rechner und zeichnet auch bei geschlossenem Fenster auf.')
    : t('Aufzeichnung nur, solange Busvane geöffnet ist.');
  const pill = `<span class="pill ${on ? 'ok' : 'mute'}" title="${esc(tip)}">${esc(on ? t('dauerhaft') : t('nur bei offener App'))}</span>`;
  const btn = isLocalCollector()
    ? `<button type="button" class="btn small" data-svc="${on ? 'uninstall' : 'install'}">${esc(on ? t('Ausschalten') : t('Dauerhaft aufzeichnen'))}</button>`
    : '';
  return row(`${esc(t('Hintergrund'))}${help('service')}`, `${pill}${btn}`);
}

export function statusCardHtml() {
  const c = connState();
  if (!c) return '<div id="statusCard" class="panel status"></div>';
  const st = COL.status ?? {};
  const conn = st.connection ?? {};
  const host = conn.host || ifaceSettings().host || S.project?.iface?.host || '';
  const lines = [
    row(esc(t('Schnittstelle')), esc(ifaceText())),
    row(`${esc(t('Verbindungsart'))}${help('busmon')}`, esc(layerText())),
    row(`${esc(t('Beob.-Punkt'))}${help('hop')}`, esc(obsText())),
    row(esc(t('ETS-Projekt')), esc(etsText())),
    serviceRowHtml(),
    hooks.sendRowHtml ? hooks.sendRowHtml() : '',
  ];
  const acts = [];
  if (COL.on && !['ios', 'android'].includes(st.platform) && Array.isArray(st.lan) && st.lan.length) {
    acts.push(`<button type="button" class="btn" data-qr="1">${esc(t('Auf Smartphone oder Tablet öffnen'))}</button>`);
  }
  if (COL.on && host && conn.state !== 'connected') {
    acts.push(`<button type="button" class="btn" data-reconnect="1">${esc(t('Jetzt neu verbinden'))}</button>`);
  }
  acts.push(`<button type="button" class="btn" data-settab="verbindung">${esc(host ? t('Einstellungen') : t('Schnittstelle einrichten'))}</button>`);
  return `<div id="statusCard" class="panel status"><div class="st-head"><i class="dot ${dotCls(c.cls)}"></i>`
    + `<div><b>${esc(c.head || c.t)}</b><p class="muted">${esc(c.long)}</p></div></div>`
    + `${lines.join('')}<div class="st-acts">${acts.join('')}</div></div>`;
}

const pause = (ms) => new Promise((ok) => { setTimeout(ok, ms); });

// Switches background recording on ("install") or off ("uninstall") and waits until the status
// shows it; says so only when it was seen.
export async function serviceAction(action) {
  try {
    const r = await fetch('/api/service', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ action }),
    });
    if (!r.ok) throw new Error((await r.json().catch(() => null))?.error ?? t('Fehlgeschlagen'));
    toast(action === 'install' ? t('Hintergrund-Aufzeichnung wird eingerichtet …') : t('Hintergrund-Aufzeichnung wird ausgeschaltet …'));
    const wanted = () => {
      const s = COL.status?.service ?? {};
      return action === 'install' ? s.installed === true && s.running_as_service === true : s.installed === false;
    };
    let seen = false;
    for (let k = 0; k < 20 && !seen; k++) {
      await pause(1000);
      await colPoll();
      seen = wanted();
    }
    if (seen) toast(action === 'install' ? t('Dieser Rechner zeichnet jetzt dauerhaft auf') : t('Aufzeichnung nur noch bei offener App'));
    else toast(t('Die Hintergrund-Aufzeichnung wurde nicht bestätigt – bitte den Status prüfen.'));
  } catch (e) {
    toast(e?.message ?? String(e));
  }
  if (S.view === 'live') {
    const card = $('#statusCard');
    if (card) card.outerHTML = statusCardHtml();
  } else if (S.view === 'onb') views.onb?.($('#view'));
}

clicks.svc = (el) => {
  el.disabled = true;
  return serviceAction(el.dataset.svc);
};
// The QR dialog belongs to the collector page; until it is there the button says so.
clicks.qr ??= () => toast(t('Noch nicht gebaut.'));
