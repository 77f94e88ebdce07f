// A plant that takes its data from a collector at the customer's site: the source form, its
// status box, and the panel that sets up that collector's KNX interface and updates from here.
import { colPoll } from '../client/col.js';
import { isIpv4 } from '../col/cp.js';
import { $, toast } from '../shell/dom.js';
import { esc, fN } from '../shell/format.js';
import { changes, clicks, hooks } from '../shell/registry.js';
import { COL, MODES, S } from '../shell/state.js';
import { srv } from '../shell/srv.js';
import { t } from '../shell/t.js';

const REMOTE_PORT = 8780;
const KNX_PORT = 3671;
const POLLS = 10;
const POLL_MS = 700;
const RECHECK_MS = 4000;
const CONNECT_WAIT_MS = 3000;
const UPDATE_WAIT_MS = 20000;
const spin = '<i class="spin" aria-hidden="true"></i>';
const wait = (ms) => new Promise((ok) => setTimeout(ok, ms));
const redraw = () => hooks.renderOnb?.();

// The settings form of the onboarding view, handed over when its cards are drawn.
let form = null;

const conn = () => COL.status?.connection ?? {};
const isRemoteConn = (c) => c.layer === 'collector' || c.mode === 'collector';
// The plant's live source is the customer collector at this host.
const liveSource = (host) => {
  const c = conn();
  return !!host && isRemoteConn(c) && c.host === host;
};
const connectedTo = (host) => liveSource(host) && conn().state === 'connected';

function sourceForm(imp) {
  if (!imp.rs) {
    const f = imp.iface ?? {};
    const st = COL.status?.iface;
    const from = f.mode === 'collector' ? f : st?.mode === 'collector' ? st : null;
    imp.rs = { host: from?.host ?? '', port: from?.port && from.port !== KNX_PORT ? String(from.port) : '' };
  }
  return imp.rs;
}

export function remoteBoxHtml() {
  const c = conn();
  if (!isRemoteConn(c)) return form?.rcErr ? `<p class="err">${esc(form.rcErr)}</p>` : '';
  if (c.state === 'connected') {
    const n = COL.status?.db?.count ?? 0;
    const msg = c.message ? srv(c.message) : '';
    return `<p class="ok">${esc(t('✓ Verbunden mit dem Collector beim Kunden · {n} Telegramme hier gespeichert', { n: fN(n) }))}</p>`
      + (msg ? `<p class="${String(c.message).startsWith('Achtung') ? 'err' : 'muted'}">${esc(msg)}</p>` : '');
  }
  if (c.state === 'connecting') return `<p class="muted">${spin}${esc(t('Verbindet …'))}</p>`;
  return c.message ? `<p class="err">${esc(srv(c.message))}</p>` : '';
}

export function remoteSourceHtml(imp) {
  form = imp;
  const rs = sourceForm(imp);
  const host = rs.host.trim();
  const stored = liveSource(host);
  const out = [`<p class="muted">${esc(t('Beim Kunden läuft nur der Aufzeichner – eingerichtet am Kunden-Rechner mit „Dauerbetrieb einschalten“ (danach App löschen) oder mit dem Collector-Paket, auf NAS/Pi mit Docker. Deine App holt die Telegramme über das VPN des Kunden ab. ETS-Projekt, Notizen und Auswertung bleiben bei dir. Ohne VPN wartet die App und holt beim nächsten Verbinden alles nach.'))}</p>`,
    `<div class="rs-form"><label>${esc(t('Adresse des Kunden-Rechners (im VPN)'))}<input id="rsHost" data-rsf="host" value="${esc(rs.host)}" placeholder="${esc(t('z. B. 192.168.10.20'))}" autocomplete="off" spellcheck="false"></label>`
    + `<label class="cp-port">${esc(t('Port'))}<input id="rsPort" data-rsf="port" value="${esc(rs.port)}" placeholder="${REMOTE_PORT}" inputmode="numeric"></label>`
    + `<label>${esc(t('Zugangskennwort des Kunden-Collectors'))}<input id="rsPw" data-rsf="pw" type="password" autocomplete="new-password" value="${esc(rs.pw ?? '')}"${stored ? ` placeholder="${esc(t('gespeichert – nur zum Ändern eingeben'))}"` : ''}></label></div>`,
    `<div class="rs-acts"><button type="button" class="btn primary" id="rsGo" data-rsconnect="1">${esc(stored ? t('Neu verbinden') : t('Verbinden & abholen'))}</button></div>`,
    `<div id="rsBox">${remoteBoxHtml()}</div>`];
  if (connectedTo(host)) out.push(`<div id="rciPanel" class="rci">${rciHtml()}</div>`);
  return out.join('');
}

export async function remoteConnect() {
  if (!form) return;
  const rs = sourceForm(form);
  const host = rs.host.trim();
  if (!host) return;
  const port = Number(rs.port) || REMOTE_PORT;
  // the form keeps what was typed, so a redraw from an answer still on its way does not wipe it
  const password = rs.pw ?? $('#rsPw')?.value ?? '';
  form.rcErr = '';
  try {
    const r = await fetch('/api/connect', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ host, port, mode: 'collector', password }),
    });
    const j = await r.json().catch(() => ({}));
    if (!r.ok || j.ok === false) {
      form.rcErr = j.error ? srv(j.error) : t('Verbinden nicht möglich');
      redraw();
      return;
    }
    form.iface = { host, port, mode: 'collector' };
    form.rci = null;
    rs.pw = '';
    for (let i = 0; i < POLLS; i++) {
      await wait(POLL_MS);
      await colPoll();
      if (['connected', 'error'].includes(conn().state) && liveSource(host)) break;
    }
  } catch {
    form.rcErr = t('Keine Verbindung zum Collector');
  }
  redraw();
}

// ---- the customer's interface --------------------------------------------------------------------

const freshRci = () => ({ status: null, loading: false, found: null, blocked: false, searching: false, host: '', port: KNX_PORT,
  mode: 'busmon', upd: null, updLoading: false, updRetry: false, updBusy: false, started: false });

export async function rciCall(body) {
  try {
    const r = await fetch('/api/remote-iface', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
    return await r.json().catch(() => ({ error: t('HTTP {status}', { status: r.status }) }));
  } catch {
    return { error: t('Keine Verbindung zum Collector') };
  }
}

async function loadUpd(R) {
  R.updLoading = true;
  R.upd = await rciCall({ action: 'update-status' });
  R.updLoading = false;
  redraw();
}

async function loadStatus(R) {
  R.loading = true;
  R.status = await rciCall({ action: 'status' });
  R.loading = false;
  const f = R.status?.iface;
  if (f?.host && !String(R.host).trim()) {
    R.host = f.host;
    R.port = f.port || KNX_PORT;
    R.mode = f.mode && f.mode !== 'collector' ? f.mode : 'busmon';
  }
  redraw();
}

const layerName = (c) => (c.layer === 'busmon' ? t('Busmonitor') : c.layer === 'routing' || c.mode === 'routing' ? t('Routing') : t('Tunnel'));

function rciStateHtml(R) {
  if (!R.status || R.loading) return `<p class="muted">${spin}${esc(t('Frage den Kunden-Collector …'))}</p>`;
  if (R.status.error) return `<p class="err">${esc(srv(R.status.error))}</p>`;
  const c = R.status.connection ?? {};
  const host = c.host || R.status.iface?.host || '';
  if (c.state === 'connected') {
    return `<p class="ok">${esc(t('✓ Beim Kunden verbunden mit {host} · {layer} · zeichnet auf', { host, layer: layerName(c) }))}</p>`;
  }
  if (host) {
    return `<p class="warn-t">${esc(t('Beim Kunden eingetragen: {host} – {state}', { host, state: c.message ? srv(c.message) : c.state || '' }))}</p>`;
  }
  return `<p class="muted">${esc(t('Beim Kunden ist noch keine KNX-Schnittstelle eingerichtet – es wird nichts aufgezeichnet.'))}</p>`;
}

export function rciUpdHtml(R) {
  const u = R.upd;
  if (!u || u.error) return '';
  const s = u.state ?? {};
  const v = s.current ?? '';
  let line;
  let btn = '';
  if (s.supported === false) line = t('Kunden-Collector {version} – wird über die App, Docker oder Home Assistant aktualisiert.', { version: v });
  else if (R.updBusy || s.busy) line = t('Wird aktualisiert …');
  else if (!s.checked && !s.available) {
    line = t('Kunden-Collector {version} · prüfe auf Updates …', { version: v });
    if (!R.updRetry) {
      R.updRetry = true;
      setTimeout(() => loadUpd(R), RECHECK_MS);
    }
  } else if (s.available) {
    line = t('Kunden-Collector {version} · Update auf {next} verfügbar', { version: v, next: s.available });
    btn = `<button type="button" class="btn small" data-rciupd="1">${esc(t('Jetzt aktualisieren'))}</button>`;
  } else line = t('Kunden-Collector {version} · aktuell', { version: v });
  return `<div class="rci-upd"><h4>${esc(t('Version beim Kunden'))}</h4><p>${esc(line)} ${btn}</p>`
    + (s.error ? `<p class="err">${esc(srv(s.error))}</p>` : '')
    + `<label class="chk"><input type="checkbox" data-rciauto="1"${u.auto ? ' checked' : ''}> ${esc(t('Nachts automatisch aktualisieren (3 Uhr) – kurze, markierte Aufzeichnungslücke beim Neustart'))}</label></div>`;
}

function rciFoundHtml(R) {
  if (R.searching) return `<p class="muted">${spin}${esc(t('Suche im Netz des Kunden …'))}</p>`;
  if (!R.found) return '';
  if (!R.found.length) {
    if (R.blocked && hooks.lanBlockedHtml) return hooks.lanBlockedHtml(true);
    return `<p class="muted">${esc(t('Keine Schnittstelle gefunden – liegt sie in einem anderen Netz/VLAN, die IP-Adresse direkt eintragen.'))}</p>`;
  }
  return `<div class="rci-found">${R.found.map((d, i) => `<button type="button" class="btn" data-rcipick="${i}"><b>${esc(d.host)}</b> `
    + `<small>${esc([d.pa, d.name].filter(Boolean).join(' · '))}</small></button>`).join('')}</div>`;
}

export function rciHtml() {
  if (!form) return '';
  if (!form.rci) form.rci = freshRci();
  const R = form.rci;
  if (!R.started) {
    R.started = true;
    loadUpd(R);
    loadStatus(R);
  }
  const modes = Object.entries(MODES).map(([k, m]) => `<button type="button" data-rcimode="${k}" aria-pressed="${R.mode === k}" title="${esc(m.text)}">${esc(m.title)}</button>`).join('');
  const hasHost = !!(R.status?.iface?.host);
  return `<h4>${esc(t('KNX-Schnittstelle beim Kunden'))}</h4>${rciStateHtml(R)}`
    + `<div class="rci-row"><button type="button" class="btn" data-rcisearch="1"${R.searching ? ' disabled' : ''}>${esc(R.searching ? t('Suche im Netz des Kunden …') : t('Im Netz des Kunden suchen'))}</button>`
    + `<span class="muted">${esc(t('oder IP-Adresse unten eintragen'))}</span></div>${rciFoundHtml(R)}`
    + `<div class="rci-form"><label>${esc(t('IP-Adresse der Schnittstelle beim Kunden'))}<input id="rciHost" data-rcif="host" value="${esc(R.host)}" placeholder="${esc(t('z. B. 192.168.10.40'))}" autocomplete="off" spellcheck="false"></label>`
    + `<label class="cp-port">${esc(t('Port'))}<input id="rciPort" data-rcif="port" value="${esc(R.port || '')}" placeholder="${KNX_PORT}" inputmode="numeric"></label></div>`
    + `<div class="seg">${modes}</div>`
    + `<div class="rci-acts"><button type="button" class="btn primary" data-rciconnect="1">${esc(t('Beim Kunden verbinden'))}</button>`
    + `${hasHost ? `<button type="button" class="btn" data-rcioff="1">${esc(t('Beim Kunden trennen'))}</button>` : ''}</div>`
    + rciUpdHtml(R);
}

// First three octets of a typed address: the customer's network to search.
export const netsOf = (host) => {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\./.exec(String(host ?? '').trim());
  return m ? `${m[1]}.${m[2]}.${m[3]}` : '';
};

export async function rciAction(ds) {
  const R = form?.rci;
  if (!R) return;
  if (ds.rcisearch != null) {
    R.searching = true;
    redraw();
    const j = await rciCall({ action: 'search', nets: netsOf(R.host) });
    R.searching = false;
    if (j.error) {
      toast(srv(j.error));
      R.found = null;
    } else {
      R.found = Array.isArray(j.devices) ? j.devices : [];
      R.blocked = !!j.blocked;
      if (R.found.length === 1 && !String(R.host).trim()) {
        R.host = R.found[0].host;
        R.port = KNX_PORT;
      }
    }
    redraw();
  } else if (ds.rcipick != null) {
    const d = R.found?.[+ds.rcipick];
    if (d) {
      R.host = d.host;
      R.port = KNX_PORT;
      redraw();
    }
  } else if (ds.rcimode != null) {
    R.mode = ds.rcimode;
    redraw();
  } else if (ds.rciconnect != null) {
    const host = String(R.host).trim();
    if (!isIpv4(host)) {
      toast(t('Bitte die IP-Adresse der Schnittstelle eingeben'));
      return;
    }
    const j = await rciCall({ action: 'connect', iface: { host, port: Number(R.port) || KNX_PORT, mode: R.mode } });
    if (j.error) {
      toast(srv(j.error));
      return;
    }
    toast(t('Kunden-Collector verbindet mit {host} …', { host }));
    R.status = null;
    await wait(CONNECT_WAIT_MS);
    R.started = true;
    loadStatus(R);
  } else if (ds.rcioff != null) {
    await rciCall({ action: 'disconnect' });
    R.status = null;
    loadStatus(R);
  } else if (ds.rciupd != null) {
    const j = await rciCall({ action: 'update-now' });
    if (j.error) {
      toast(srv(j.error));
      return;
    }
    toast(t('Kunden-Collector wird aktualisiert …'));
    R.updBusy = true;
    redraw();
    await wait(UPDATE_WAIT_MS);
    R.updBusy = false;
    R.upd = null;
    R.status = null;
    R.started = false;
    redraw();
  }
}

hooks.remoteIfaceHtml = remoteSourceHtml;
clicks.rsconnect = () => remoteConnect();
for (const a of ['rcisearch', 'rcipick', 'rcimode', 'rciconnect', 'rcioff', 'rciupd']) clicks[a] = (el) => rciAction(el.dataset);
changes.rciauto = async (el) => {
  const j = await rciCall({ action: 'update-auto', auto: !!el.checked });
  if (j.error) toast(srv(j.error));
  else if (form?.rci?.upd) form.rci.upd.auto = !!el.checked;
};

if (typeof document !== 'undefined') {
  document.addEventListener('input', (ev) => {
    const el = ev.target;
    if (el.dataset?.rsf && form) sourceForm(form)[el.dataset.rsf] = el.value;
    else if (el.dataset?.rcif && form?.rci) form.rci[el.dataset.rcif] = el.value;
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && ev.target.dataset?.rsf != null) remoteConnect();
  });
  const prevAfterPoll = hooks.afterPoll;
  hooks.afterPoll = () => {
    prevAfterPoll?.();
    const box = S.view === 'onb' && $('#rsBox');
    if (!box) return;
    box.innerHTML = remoteBoxHtml();
    // the customer-interface panel comes and goes with the connection to the customer's collector
    if (form && connectedTo(sourceForm(form).host.trim()) !== !!$('#rciPanel')) redraw();
  };
}
