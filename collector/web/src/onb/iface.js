// Card 3's interface panels: the search on the collector's network, manual entry with the capture
// mode, and connecting the collector with its status box.
import { colDevInfo, colPoll } from '../client/col.js';
import { $, store, toast } from '../shell/dom.js';
import { esc, fN } from '../shell/format.js';
import { clicks, hooks } from '../shell/registry.js';
import { COL, MODES } from '../shell/state.js';
import { srv } from '../shell/srv.js';
import { t } from '../shell/t.js';
import { imp } from './state.js';
import { portOf, sortFound } from './pure.js';

const POLLS = 8;
const POLL_MS = 700;
const pause = (ms) => new Promise((ok) => { setTimeout(ok, ms); });
const spin = '<i class="spin" aria-hidden="true"></i>';
const help = (key) => `<button type="button" class="help" data-help="${key}" title="${esc(t('Erklärung'))}">?</button>`;

// The collector is connected to this host.
export const colConnectedTo = (host) => {
  const c = COL.status?.connection;
  return !!host && c?.state === 'connected' && c.host === host;
};

export function ifaceChips(d) {
  if (!d.tunnelling && !d.routing) {
    return `<span class="pill mute" title="${esc(t('Das Gerät beantwortet die Suche, bietet aber weder Tunneling noch Routing an – es ist keine KNX-Schnittstelle, sondern z. B. ein Gateway oder IP-Gerät.'))}">${esc(t('keine Schnittstelle'))}</span>`;
  }
  const out = [];
  if (d.tunnelling) {
    const v = Number(d.tunnelling_version) || 1;
    const tip = v >= 2
      ? t('Unterstützt Tunneling (Version {v}: neuere Generation, meist mit mehreren Tunneln und IP-Secure-fähig). Empfohlen für Busvane.', { v })
      : t('Unterstützt Tunneling (Version {v}). Empfohlen für Busvane.', { v });
    out.push(`<span class="pill ok" title="${esc(tip)}">${esc(t('Tunneling'))}</span>`);
  }
  if (d.routing) {
    out.push(`<span class="pill" title="${esc(t('IP-Router: kann zusätzlich passiv per Multicast mitgehört werden'))}">${esc(t('Routing'))}</span>`);
  }
  return out.join('');
}

// The collector could not reach the local network: on Linux a firewall stands in the way.
export function lanBlockedHtml(remote) {
  const text = remote
    ? t('<b>Der Zugriff aufs lokale Netz ist gesperrt.</b> Am Rechner beim Kunden: Die Firewall muss KNXnet/IP (UDP, Port 3671) für „bv-collector“ zulassen. Danach erneut suchen.')
    : t('<b>Der Zugriff aufs lokale Netz ist gesperrt.</b> Auf diesem Rechner: Die Firewall muss KNXnet/IP (UDP, Port 3671) für „bv-collector“ zulassen. Danach erneut suchen.');
  return `<div class="callout warn"><p>${text}</p></div>`;
}

function foundHtml(d) {
  const pa = d.pa ? `<span class="tag" title="${esc(t('Physikalische Adresse – steht meist auf dem Gerät im Verteiler'))}">${esc(d.pa)}</span>` : '';
  const ip = t('IP {host}', { host: d.host }) + (d.mac ? t(' · MAC {mac}', { mac: d.mac }) : '');
  const on = imp.iface.host === d.host ? ' aria-pressed="true"' : '';
  return `<button type="button" class="found" data-pick="${esc(d.host)}"${on}><span class="tile">IP</span>`
    + `<span class="found-t"><b>${pa}${esc(d.name || t('KNX/IP-Gerät'))}</b><small>${esc(ip)}</small></span>`
    + `<span class="chips">${ifaceChips(d)}</span></button>`;
}

export function colSearchHtml() {
  const busy = imp.searching;
  const out = [`<div class="if-row"><button type="button" class="btn" data-ifsearch="1"${busy ? ' disabled' : ''}>`
    + `${busy ? `${spin}${esc(t('Suche läuft …'))}` : esc(t('Schnittstellen suchen'))}</button>`
    + `<span class="muted">${esc(t('Durchsucht das eigene Netz, das Netz der eingetragenen Schnittstelle und weitere Netze.'))}</span>${help('iface')}</div>`,
  `<label class="fld"><span>${esc(t('Weitere Netze'))} <small class="muted">${esc(t('(nur nötig, wenn eine Schnittstelle nicht gefunden wird)'))}</small></span>`
    + `<input id="ifNets" data-f="nets" value="${esc(store.get('bv-nets', ''))}" placeholder="${esc(t('z. B. 192.168.178.x – mehrere mit Komma'))}" autocomplete="off" spellcheck="false"></label>`];
  if (imp.searched && !busy) {
    if (imp.nets.length) out.push(`<p class="muted small">${esc(t('Durchsucht: {networks}', { networks: imp.nets.join(', ') }))}</p>`);
    if (imp.found.length) {
      out.push(`<div class="found-list">${sortFound(imp.found).map(foundHtml).join('')}</div>`);
    } else if (imp.blocked) {
      out.push(lanBlockedHtml(false));
    } else {
      out.push(`<div class="callout"><p>${esc(t('Im lokalen Netz wurde keine Schnittstelle gefunden. Liegt sie in einem anderen Subnetz, bitte die IP-Adresse eingeben.'))}</p>`
        + `<button type="button" class="btn small" data-iftab="manual">${esc(t('IP-Adresse eingeben'))}</button></div>`);
    }
    if (imp.iface.host && imp.found.some((d) => d.host === imp.iface.host)) out.push(colConnectHtml());
  }
  return out.join('');
}

// Search without a collector: a browser cannot talk to KNX interfaces itself.
export function noCollectorSearchHtml() {
  const out = [`<div class="if-row"><button type="button" class="btn" data-ifsearch="1">${esc(t('Schnittstellen suchen'))}</button>`
    + `<span class="muted">${esc(t('Sucht per KNXnet/IP im lokalen Netz.'))}</span></div>`];
  if (imp.searched) {
    out.push(`<div class="callout"><p>${t('<b>Collector nicht gefunden.</b> Ein Browser darf aus Sicherheitsgründen nicht selbst mit KNX-Schnittstellen sprechen. Suche und Verbindung übernimmt der <b>Busvane Collector</b>, ein kleines Programm auf diesem Rechner oder einem Server im Kundennetz. Er ist der nächste Bauschritt. Bis dahin kannst du die Adresse schon eintragen.')}</p>`
      + `<button type="button" class="btn small" data-iftab="manual">${esc(t('IP-Adresse eintragen'))}</button></div>`);
  }
  return out.join('');
}

export function manualHtml() {
  const f = imp.iface;
  // the default port shows as the placeholder; a typed port stays as typed
  const port = f.port === 3671 ? '' : String(f.port ?? '');
  const modes = Object.entries(MODES).map(([id, m]) => {
    const rec = m.recommended ? ` <span class="pill ok">${esc(t('empfohlen'))}</span>` : '';
    return `<button type="button" class="mode" data-mode="${id}" aria-pressed="${f.mode === id}"><b>${esc(m.title)}${rec}</b><small>${esc(m.text)}</small></button>`;
  }).join('');
  const out = [`<div class="fld-row"><label class="fld grow"><span>${esc(t('IP-Adresse der Schnittstelle'))}</span>`
    + `<input id="ifHost" data-f="host" value="${esc(f.host)}" placeholder="${esc(t('z. B. 10.0.10.40'))}" inputmode="decimal" autocomplete="off" spellcheck="false"></label>`
    + `<label class="fld port"><span>${esc(t('Port'))}</span><input id="ifPort" data-f="port" value="${esc(port)}" placeholder="3671" inputmode="numeric" autocomplete="off"></label></div>`,
  `<div class="modes">${modes}</div>`];
  if (COL.on) out.push(colConnectHtml());
  else out.push(`<p class="muted small">${esc(t('Die Einstellung wird mit der Anlage gespeichert. Die Verbindung baut der Collector auf, sobald er läuft.'))}</p>`);
  return out.join('');
}

export function colConnectHtml() {
  const host = imp.iface.host.trim();
  const again = colConnectedTo(host);
  const dis = !host || imp.connecting ? ' disabled' : '';
  const label = imp.connecting ? `${spin}${esc(t('Verbindet …'))}` : esc(again ? t('Neu verbinden') : t('Verbinden & testen'));
  return `<div class="connect"><button type="button" class="btn primary" id="ifConnect" data-ifconnect="1"${dis}>${label}</button>`
    + `<div id="colBox">${colBoxHtml()}</div></div>`;
}

const layerWords = (c) => (c.layer === 'busmon' ? t('Busmonitor') : c.layer === 'routing' ? t('Routing')
  : t('Tunnel · Kanal {channel}', { channel: c.channel ?? '–' }));

export function colBoxHtml() {
  const c = COL.status?.connection;
  const host = imp?.iface.host.trim();
  if (!c || !host || c.host !== host) return '';
  if (c.state === 'connected') {
    const dev = COL.dev?.host === host ? COL.dev : null;
    let sub = t('Schnittstelle {pa}', { pa: dev?.pa || '–' });
    if (dev?.name) sub += ` · ${dev.name}`;
    sub += ` · ${t('IP {host}', { host })}`;
    if (c.tunnel_pa) sub += ` · ${t('Tunneladresse {pa}', { pa: c.tunnel_pa })}`;
    return `<div class="colbox ok"><b>${esc(t('✓ Verbunden · {layer} · {n} Telegramme empfangen', { layer: layerWords(c), n: fN(c.received ?? 0) }))}</b>`
      + `<small>${esc(sub)}</small></div>`;
  }
  if (c.state === 'connecting') return `<div class="colbox">${spin}${esc(t('Verbindet …'))}</div>`;
  if (c.state === 'retrying') return `<div class="colbox err">${esc(srv(c.message || t('Neuer Versuch läuft.')))}</div>`;
  return '';
}

// After a status poll: the box, the connect button and the stepper follow the collector.
export function updateColBox() {
  const box = $('#colBox');
  if (!box || !imp) return;
  const html = colBoxHtml();
  if (box.innerHTML !== html) box.innerHTML = html;
  const btn = $('#ifConnect');
  if (btn && !imp.connecting) {
    const label = colConnectedTo(imp.iface.host.trim()) ? t('Neu verbinden') : t('Verbinden & testen');
    if (btn.textContent !== label) btn.textContent = label;
  }
  hooks.onbState?.();
}

// Connects the collector with cfg {host, port, mode}; waits until the status shows the connection
// (at most 8 polls 700 ms apart). Result: connected or not; throws the collector's refusal.
export async function colConnect(cfg) {
  const r = await fetch('/api/connect', {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ host: cfg.host, port: portOf(cfg.port), mode: cfg.mode || 'busmon' }),
  });
  if (!r.ok) throw new Error((await r.json().catch(() => null))?.error ?? t('Verbinden fehlgeschlagen'));
  let ok = false;
  for (let k = 0; k < POLLS && !ok; k++) {
    await pause(POLL_MS);
    await colPoll();
    ok = colConnectedTo(cfg.host);
  }
  await colDevInfo();
  return ok;
}

export async function searchIfaces() {
  imp.searching = true;
  hooks.renderOnb?.();
  const q = `host=${encodeURIComponent(imp.iface.host.trim())}&nets=${encodeURIComponent(store.get('bv-nets', ''))}`;
  let doc = null;
  try {
    const r = await fetch(`/api/search?${q}`, { cache: 'no-store' });
    if (r.ok) doc = await r.json();
  } catch {
    /* counts as nothing found */
  }
  imp.found = Array.isArray(doc?.devices) ? doc.devices : [];
  imp.nets = Array.isArray(doc?.networks) ? doc.networks : [];
  imp.blocked = !!doc?.blocked;
  imp.searching = false;
  imp.searched = true;
  if (imp.found.length === 1 && !imp.iface.host.trim()) imp.iface = { ...imp.iface, host: imp.found[0].host, port: 3671 };
  hooks.renderOnb?.();
}

hooks.ifaceChips = ifaceChips;
hooks.lanBlockedHtml = lanBlockedHtml;

clicks.iftab = (el) => {
  imp.ifTab = el.dataset.iftab;
  hooks.renderOnb?.();
};
clicks.ifsearch = () => {
  if (!COL.on) {
    imp.searched = true;
    return hooks.renderOnb?.();
  }
  return searchIfaces();
};
clicks.pick = (el) => {
  imp.iface = { ...imp.iface, host: el.dataset.pick, port: 3671 };
  hooks.renderOnb?.();
};
clicks.mode = (el) => {
  imp.iface.mode = el.dataset.mode;
  for (const b of document.querySelectorAll('[data-mode]')) b.setAttribute('aria-pressed', String(b === el));
};
clicks.ifconnect = async () => {
  const f = imp.iface;
  if (!f.host.trim() || imp.connecting) return;
  imp.connecting = true;
  hooks.renderOnb?.();
  try {
    await colConnect({ host: f.host.trim(), port: f.port, mode: f.mode });
  } catch (e) {
    toast(e?.message ?? String(e));
  } finally {
    imp.connecting = false;
    hooks.renderOnb?.();
  }
};
