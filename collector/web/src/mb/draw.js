// The Modbus view's markup, drawn from its state MB. Every outside text passes through esc.
import { esc, fT } from '../shell/format.js';
import { srv } from '../shell/srv.js';
import { t } from '../shell/t.js';
import {
  deviceList, deviceName, devId, hex4, isBits, MB_KINDS, MB_ORDERS, MB_TYPES, mbDecode, mbFmt, watchRegister,
} from './decode.js';

const NO_READER = new Set(['string', 'enum16', 'bitfield32']);

export const selDev = (MB) => MB.devs.find((d) => devId(d) === MB.sel) ?? null;

function deviceEntry(d, { fresh, i, sel }) {
  const attrs = fresh ? `data-mb="take" data-i="${i}"` : `data-mb="sel" data-id="${esc(devId(d))}"`;
  const pills = [d.sunspec ? `<span class="pill ok">SunSpec</span>` : `<span class="pill mute">${esc(t('ohne SunSpec'))}</span>`];
  if (fresh) pills.push(`<span class="pill info">${esc(t('neu gefunden'))}</span>`);
  return `<button type="button" class="mb-dev"${sel ? ' aria-current="true"' : ''} ${attrs}>`
    + `<b>${esc(deviceName(d))}</b><small>${esc(t('{host}:{port} · Unit {unit}', { host: d.host, port: d.port, unit: d.unit }))}</small>`
    + `<span class="mb-pills">${pills.join('')}</span></button>`;
}

export function devicesHtml(MB) {
  const list = deviceList(MB.devs, MB.found);
  let fi = 0;
  const rows = list.map(({ dev, fresh }) => {
    const i = fresh ? (MB.found ?? []).indexOf(dev) : fi++;
    return deviceEntry(dev, { fresh, i, sel: !fresh && devId(dev) === MB.sel });
  }).join('');
  let note = '';
  if (MB.found && !MB.found.length && !MB.devs.length) {
    note = `<p class="muted">${esc(t('Kein Modbus-Gerät gefunden. Liegt das Gerät in einem anderen Netz, bitte von Hand eintragen.'))}</p>`;
  }
  if (MB.nets?.length) {
    note += `<p class="muted mb-nets">${esc(t('Gesucht in {networks} auf den Ports 502, 1502 und 6607.', { networks: MB.nets.join(', ') }))}</p>`;
  }
  const a = MB.add;
  return `<div class="ph"><h3>${esc(t('Geräte'))}</h3>`
    + `<button type="button" class="btn small" data-mb="scan"${MB.searching ? ' disabled' : ''}>${esc(MB.searching ? t('Suche läuft …') : t('Im Netz suchen'))}</button></div>`
    + `<div class="mb-list">${rows}</div>${note}`
    + `<div class="mb-add"><label>${esc(t('Adresse'))}<input data-mbf="add.host" value="${esc(a.host)}" autocomplete="off" spellcheck="false" placeholder="192.168.1.60"></label>`
    + `<label class="mb-narrow">${esc(t('Port'))}<input data-mbf="add.port" inputmode="numeric" value="${esc(a.port)}"></label>`
    + `<label class="mb-narrow">${esc(t('Unit-ID'))}<input data-mbf="add.unit" inputmode="numeric" value="${esc(a.unit)}"></label>`
    + `<button type="button" class="btn" data-mb="add">${esc(t('Hinzufügen'))}</button></div>`;
}

function ssValue(p) {
  let v;
  if (Array.isArray(p.value)) v = p.value.length ? p.value.map((x) => srv(x)).join(', ') : t('keine');
  else if (typeof p.value === 'string') v = srv(p.value);
  else v = mbFmt(p.value);
  return p.unit ? `${v} ${p.unit}` : v;
}

export function sunspecHtml(MB) {
  const ss = MB.ss;
  if (MB.ssErr && !ss) {
    return `<p class="mb-err">${esc(srv(MB.ssErr))}</p><button type="button" class="btn" data-mb="ss">${esc(t('Erneut lesen'))}</button>`;
  }
  if (!ss) {
    if (MB.ssBusy) return `<p class="muted">${esc(t('Lese SunSpec-Modelle …'))}</p>`;
    return `<button type="button" class="btn" data-mb="ss">${esc(t('Messwerte lesen'))}</button>`;
  }
  const parts = [`<p class="muted">${esc(t('Gelesen {time} · SunSpec ab Register {base}. Die Registeradressen zählen ab 0 – so, wie sie im KNX-Gateway meist eingetragen werden.', { time: fT(MB.ssAt, false), base: ss.base }))}</p>`];
  if (MB.ssErr) parts.push(`<p class="mb-err">${esc(srv(MB.ssErr))}</p>`);
  const rest = [];
  (ss.models ?? []).forEach((m, mi) => {
    if (m.id === 1) return;
    if (!m.points?.length) {
      rest.push(`${m.id} (${srv(m.name ?? '')}) ${t('ab {addr}', { addr: m.addr })}`);
      return;
    }
    const rows = m.points.map((p, pi) => {
      const sf = Number(p.sf) || 0;
      const read = NO_READER.has(p.type) ? ''
        : `<button type="button" class="btn small" data-mb="pt" data-m="${mi}" data-p="${pi}" title="${esc(t('Im Registerleser öffnen'))}">${esc(t('Lesen'))}</button>`;
      return `<tr><td>${esc(srv(p.key))}</td><td class="num">${esc(ssValue(p))}</td><td class="num">${m.addr + 2 + p.off}</td>`
        + `<td>${esc(p.type)}${sf ? esc(` · ×10${sup(sf)}`) : ''}</td><td>${read}</td></tr>`;
    }).join('');
    parts.push(`<div class="mb-model"><h4>${esc(m.name ? srv(m.name) : t('Modell {id}', { id: m.id }))}`
      + ` <small class="muted">${esc(t('Modell {id} · ab {addr}', { id: m.id, addr: m.addr }))}</small></h4>`
      + `<div class="mb-tw"><table class="mb-t"><thead><tr><th>${esc(t('Wert'))}</th><th>${esc(t('Messwert'))}</th>`
      + `<th>${esc(t('Register'))}</th><th>${esc(t('Typ'))}</th><th></th></tr></thead><tbody>${rows}</tbody></table></div></div>`);
  });
  if (rest.length) parts.push(`<p class="muted">${esc(t('Weitere Modelle ohne Auswertung: '))}${esc(rest.join(', '))}</p>`);
  return parts.join('');
}

const SUP = { '-': '⁻', 0: '⁰', 1: '¹', 2: '²', 3: '³', 4: '⁴', 5: '⁵', 6: '⁶', 7: '⁷', 8: '⁸', 9: '⁹' };
const sup = (n) => String(n).replace(/./g, (c) => SUP[c] ?? c);

export function readerFormHtml(MB) {
  const f = MB.rd;
  const bits = isBits(f.kind);
  const opt = (obj, cur, label) => Object.entries(obj).map(([k, v]) => `<option value="${k}"${k === cur ? ' selected' : ''}>${esc(label(k, v))}</option>`).join('');
  let html = `<div class="mb-form"><label>${esc(t('Registerart'))}<select data-mbf="rd.kind">${opt(MB_KINDS, f.kind, (k, v) => `${v.label} (${v.fc})`)}</select></label>`
    + `<label>${esc(t('Adresse'))}<input data-mbf="rd.addr" id="mbAddr" inputmode="numeric" value="${esc(f.addr)}" placeholder="${esc(t('z. B. 40083'))}"></label>`
    + `<label class="mb-narrow">${esc(t('Anzahl'))}<input data-mbf="rd.count" inputmode="numeric" value="${esc(f.count)}"></label>`;
  if (!bits) {
    html += `<label>${esc(t('Datentyp'))}<select data-mbf="rd.type">${opt(MB_TYPES, f.type, (k, v) => v.label)}</select></label>`
      + `<label>${esc(t('Wortfolge'))}<select data-mbf="rd.order">${opt(MB_ORDERS, f.order, (k, v) => v)}</select></label>`
      + `<label class="mb-narrow">${esc(t('Faktor'))}<input data-mbf="rd.factor" value="${esc(f.factor)}" placeholder="${esc(t('z. B. 0,1'))}"></label>`;
  }
  html += `<button type="button" class="btn mb-go" data-mb="read"${MB.rdBusy ? ' disabled' : ''}>${esc(MB.rdBusy ? t('Lese …') : t('Lesen'))}</button></div>`
    + `<label class="mb-one"><input type="checkbox" data-mbf="rd.one"${f.one ? ' checked' : ''}> ${esc(t('Adressen wie in der Anleitung ab 1 zählen (z. B. 40001 statt 40000)'))}</label>`
    + `<div id="mbRes">${resultHtml(MB)}</div>`;
  return html;
}

export function resultHtml(MB) {
  const r = MB.res;
  if (!r) return '';
  if (!r.ok) return `<p class="mb-err">${esc(srv(r.error))}</p>`;
  const { req } = r;
  const f = MB.rd;
  const shift = f.one ? 1 : 0;
  const bits = isBits(req.kind);
  const n = r.values.length;
  const head = (bits ? t('{n} Bits gelesen in {ms} ms · {time}', { n, ms: r.ms, time: fT(r.at, false) })
    : t('{n} Register gelesen in {ms} ms · {time}', { n, ms: r.ms, time: fT(r.at, false) }));
  let rows = '';
  if (bits) {
    rows = r.values.map((v, k) => `<tr><td class="num">${req.addr + k + shift}</td><td class="num">${v ? 1 : 0}</td><td>${esc(v ? t('Ein') : t('Aus'))}</td></tr>`).join('');
  } else {
    const dec = mbDecode(r.values, f.type, f.order, f.factor);
    if (!dec.length) rows = `<tr><td colspan="3" class="mb-err">${esc(t('Für diesen Datentyp zu wenige Register – Anzahl erhöhen.'))}</td></tr>`;
    rows += dec.map((d) => {
      const a = req.addr + d.i + shift;
      const addr = d.n > 1 ? `${a}–${a + d.n - 1}` : String(a);
      const raw = r.values.slice(d.i, d.i + d.n).map(hex4).join(' ');
      return `<tr><td class="num">${addr}</td><td class="mono">${raw}</td><td class="num">${esc(mbFmt(d.v))}</td></tr>`;
    }).join('');
  }
  return `<div class="mb-rh"><span class="muted">${esc(head)}</span><button type="button" class="btn small" data-mb="watchadd">${esc(t('Zur Merkliste'))}</button></div>`
    + `<div class="mb-tw"><table class="mb-t"><thead><tr><th>${esc(t('Adresse'))}</th><th>${esc(t('Roh (hex)'))}</th><th>${esc(t('Wert'))}</th></tr></thead>`
    + `<tbody>${rows}</tbody></table></div>`;
}

export function watchHtml(MB) {
  const list = MB.watch.filter((w) => w.dev === MB.sel);
  if (!list.length) return '';
  const rows = list.map((w) => {
    const v = MB.wv[w.id];
    const val = !v ? '–' : v.err != null ? `<span class="mb-err" title="${esc(srv(v.err))}">${esc(t('Fehler'))}</span>` : esc(v.v);
    return `<tr><td><input data-mbw="${esc(w.id)}" value="${esc(w.name)}" aria-label="${esc(t('Name'))}"></td>`
      + `<td class="mono">${esc(watchRegister(w))}</td><td class="num">${val}</td>`
      + `<td><button type="button" class="btn small" data-mb="watchrm" data-id="${esc(w.id)}" aria-label="${esc(t('Entfernen'))}">×</button></td></tr>`;
  }).join('');
  const hint = MB.live ? t('aktualisiert alle 3 s') : t('„Live“ aktualisiert laufend');
  return `<div class="ph"><h3>${esc(t('Merkliste'))}</h3><span class="muted">${esc(hint)}</span></div>`
    + `<div class="mb-tw"><table class="mb-t"><thead><tr><th>${esc(t('Name'))}</th><th>${esc(t('Register'))}</th><th>${esc(t('Wert'))}</th><th></th></tr></thead>`
    + `<tbody>${rows}</tbody></table></div>`;
}

export function tabHtml(MB) {
  const d = selDev(MB);
  return d?.sunspec && MB.tab === 'ss' ? sunspecHtml(MB) : readerFormHtml(MB);
}

export function mainHtml(MB) {
  const d = selDev(MB);
  if (!d) {
    return `<div class="panel mb-none"><p>${esc(t('Gerät suchen oder links von Hand eintragen.'))}</p>`
      + `<p class="muted">${esc(t('Typisch: Port 502, Unit-ID 1. SMA: Unit-ID 3 bzw. 126, Kostal: Port 1502 und Unit-ID 71, SolarEdge: Port 1502.'))}</p></div>`;
  }
  let sub = t('{host}:{port} · Unit-ID {unit}', { host: d.host, port: d.port, unit: d.unit });
  if (d.serial) sub += t(' · SN {serial}', { serial: d.serial });
  if (d.version) sub += t(' · Firmware {version}', { version: d.version });
  const tabs = d.sunspec ? `<div class="seg mb-tabs">`
    + `<button type="button" data-mb="tab" data-tab="ss" aria-pressed="${MB.tab === 'ss'}">${esc(t('Messwerte (SunSpec)'))}</button>`
    + `<button type="button" data-mb="tab" data-tab="rd" aria-pressed="${MB.tab !== 'ss'}">${esc(t('Register lesen'))}</button></div>` : '';
  return `<div class="panel"><div class="ph"><h3>${esc(deviceName(d))}<small class="muted mb-sub">${esc(sub)}</small></h3>`
    + `<button type="button" class="btn small" data-mb="live" aria-pressed="${!!MB.live}">${esc(MB.live ? t('Live: an') : t('Live'))}</button>`
    + `<button type="button" class="btn small" data-mb="rm" title="${esc(t('Aus der Liste entfernen'))}">${esc(t('Entfernen'))}</button></div>`
    + `${tabs}<div id="mbTab">${tabHtml(MB)}</div></div>`
    + `<div class="panel" id="mbWatch">${watchHtml(MB)}</div>`;
}

export function viewHtml(MB) {
  return `<div class="mbv"><div class="mb-head"><h2>${esc(t('Modbus'))}</h2>`
    + `<p class="muted">${esc(t('Wechselrichter, Zähler und andere Modbus-TCP-Geräte direkt abfragen – z. B. um zu sehen, ob ein KNX-Gateway die richtigen Register liest. Es wird nur gelesen, nie geschrieben.'))}</p></div>`
    + `<div class="mb-grid"><section class="panel mb-devs" id="mbDevs">${devicesHtml(MB)}</section>`
    + `<section class="mb-main" id="mbMain">${mainHtml(MB)}</section></div></div>`;
}
