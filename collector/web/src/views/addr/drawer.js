// The detail column for one group address or individual address (the drawer).
import { dec } from '../../codec/index.js';
import { DPT_NAME } from '../../codec/dpt.js';
import { expectedHop } from '../../analysis/topology.js';
import { getNotes } from '../../client/notes.js';
import { typeOf } from '../../live/stream.js';
import { bindSendForm, sendSectionHtml } from '../../send/section.js';
import { $ } from '../../shell/dom.js';
import { esc, fAge, fN, fT, lineOf } from '../../shell/format.js';
import { overlayOpen } from '../../shell/overlay.js';
import { dataEnd, dataStart, devName, gaChip, gaName, inEtsGA, paChip, typePill } from '../../shell/plant.js';
import { hooks, views } from '../../shell/registry.js';
import { S } from '../../shell/state.js';
import { t } from '../../shell/t.js';
import { valueChart } from './chart.js';
import { ageText, catTitle, devsOfGa, devsOfPa, freshOf, gradeCls } from './common.js';

const RECENT = 60;
const SENDS_TO = 80;
const LINKS = 200;

const section = (title, body, extra = '') => `<section class="dsec"><h4>${esc(title)}${extra}</h4>${body}</section>`;
const fact = (label, value) => `<div class="fact"><span>${esc(label)}</span><div>${value}</div></div>`;
const gradeTag = (g) => `<span class="pill ${gradeCls(g)}">${esc(g === 'sicher' ? t('sicher') : g === 'wahrscheinlich' ? t('wahrscheinlich') : t('Hinweis'))}</span>`;
const closeBtn = () => `<button type="button" class="dx" data-close="1" aria-label="${esc(t('Schließen'))}">×</button>`;

function devList(list, tail) {
  return list.map((d) => `<div class="drow" title="${esc(d.info ?? '')}">${gradeTag(d.grade)} ${esc(catTitle(d.cat))}${esc(tail(d))}</div>`).join('');
}

function recentHtml(idx) {
  let out = '';
  for (let j = idx.length - 1; j >= 0 && j >= idx.length - RECENT; j--) {
    const i = idx[j];
    const r = S.tel[i];
    if (!r) continue;
    const v = r.a === 'R' ? '' : dec(r, typeOf(r.d)).text;
    out += `<button type="button" class="trec" data-ctx="${i}"><span class="mono">${esc(fT(r.t))}</span>`
      + `<span class="tp tp-${r.a.toLowerCase()}">${esc(typePill(r.a))}</span><span class="tv">${esc(v)}</span>`
      + `<span class="mono muted">${esc(r.s)}</span></button>`;
  }
  return out;
}

export function drawGA(a) {
  const g = S.project?.gas?.[a] && Object.prototype.hasOwnProperty.call(S.project.gas, a) ? S.project.gas[a] : null;
  const s = S.gaStat.get(a) ?? null;
  const type = typeOf(a);
  const head = `<div class="dhead">${closeBtn()}<div class="dtitle">${gaChip(a)}`
    + (g?.dpt ? ` <span class="pill info">${esc(t('DPT {dpt}', { dpt: g.dpt }))}</span>` : '') + '</div>'
    + `<h3>${esc(g ? g.name || a : t('Nicht im ETS-Projekt'))}</h3>`
    + `<p class="muted">${esc(g ? g.path || '' : t('Diese Adresse wurde nur auf dem Bus beobachtet.'))}</p>`
    + `<button type="button" class="btn small" data-show="${esc(a)}">${esc(t('Telegramme dieser GA'))}</button></div>`;
  // facts
  let last = '–';
  if (s && s.lastVal >= 0 && S.tel[s.lastVal]) {
    const v = dec(S.tel[s.lastVal], type);
    last = v.mismatch ? `<span class="crit-t">⚠ ${esc(v.text)}</span>` : esc(v.text);
  }
  const f = freshOf(s);
  let freshText = f.label;
  if (s?.fixed) freshText += t(' · fester Zyklus {cycle}', { cycle: fAge(s.fixed) });
  else if (s?.medIv) freshText += t(' · Intervall ≈ {iv}', { iv: fAge(s.medIv) });
  const bar = s?.n ? `<div class="fbar"><i class="${f.cls}" style="width:${f.pct}%"></i></div>` : '';
  const age = s?.n ? esc(ageText(s.last)) : esc(t('nie gesehen'));
  const typeText = type
    ? esc([type.id, DPT_NAME[type.main], g?.dpt ? t('Quelle ETS') : ''].filter(Boolean).join(' · '))
    : `${esc(t('unbekannt'))} <span class="muted">${esc(t('Werte werden roh angezeigt'))}</span>`;
  const facts = `<div class="facts">${fact(t('Letzter Wert'), last)}`
    + fact(t('Datenalter'), `${age}${bar}<div class="muted">${esc(freshText)}</div>`)
    + fact(t('Telegramme'), s?.n ? esc(`${fN(s.n)} · ${t('W {w} · R {r} · A {a}', { w: fN(s.W), r: fN(s.R), a: fN(s.A) })}`) : '0')
    + fact(t('Datenpunkttyp'), typeText) + '</div>';
  const out = [head, facts, `<div id="sendSec">${sendSectionHtml(a)}</div>`];
  if (s?.n) {
    const chart = valueChart({
      s, rows: S.tel, bool: type?.main === 1, first: dataStart(), last: dataEnd(), gaps: S.gaps,
      valueOf: (r) => dec(r, type).num,
    });
    out.push(section(t('Verlauf'), `<div class="chartbox">${chart}</div>`));
  }
  const devs = devsOfGa(a);
  if (devs.length) {
    out.push(section(t('Abweichungen'), devList(devs, (d) => (d.cat !== 'multi-resp' && d.pa ? ` · ${d.pa}` : '')), ` <span class="pill">${esc(fN(devs.length))}</span>`));
  }
  const senders = s ? [...s.senders].sort((x, y) => y[1] - x[1]) : [];
  const linked = new Set(g?.links ?? []);
  const sendRows = senders.map(([pa, n]) => {
    let pill = '';
    if (g && S.project?.devices?.[pa]) {
      pill = linked.has(pa)
        ? `<span class="pill ok" title="${esc(t('Laut ETS mit dieser GA verknüpft'))}">${esc(t('verknüpft'))}</span>`
        : `<span class="pill warn" title="${esc(t('Laut ETS nicht mit dieser GA verknüpft'))}">${esc(t('nicht verknüpft'))}</span>`;
    }
    return `<div class="drow">${paChip(pa)} <span class="grow">${esc(devName(pa) || t('nicht im ETS-Projekt'))}</span> ${pill} <span class="num">${esc(fN(n))}</span></div>`;
  }).join('');
  out.push(section(t('Sender auf dem Bus'), sendRows || `<p class="muted">${esc(t('Keine Telegramme im Zeitraum.'))}</p>`));
  if (g) {
    const links = (g.links ?? []).map((pa) => {
      const d = S.project.devices?.[pa];
      const l = (d?.links ?? []).find((x) => x.ga === a);
      const send = l?.send ? ` <span class="pill info" title="${esc(t('Sendende Gruppenadresse dieses Objekts'))}">${esc(t('sendet'))}</span>` : '';
      return `<div class="drow">${paChip(pa)} <span class="grow">${esc(devName(pa))}${l?.text ? esc(` · ${l.text}`) : ''}</span>${send}</div>`;
    }).join('');
    out.push(section(t('Verknüpfungen im ETS-Projekt'), links || `<p class="muted">${esc(t('Mit keinem Gerät verknüpft.'))}</p>`));
  }
  if (s?.n) {
    out.push(section(t('Letzte Telegramme'), `<div class="trecs">${recentHtml(s.idx)}</div>`, ` <small>${esc(t('· Klick zeigt das Umfeld ±60 s'))}</small>`));
  }
  return out.join('');
}

export function drawPA(pa) {
  const devices = S.project?.devices ?? {};
  const d = Object.prototype.hasOwnProperty.call(devices, pa) ? devices[pa] : null;
  const p = S.paStat.get(pa) ?? null;
  const line = lineOf(pa);
  const pl = S.project?.lines?.[line];
  const linePill = pl
    ? `<span class="pill info">${esc(t('Linie {line} · {medium}', { line, medium: pl.medium || 'TP' }))}</span>`
    : `<span class="pill mute">${esc(t('Linie unbekannt'))}</span>`;
  const tunnel = d?.tunnelOf && d.tunnelOf !== pa
    ? `<p>${esc(t('Zusätzliche Adresse (Tunnel) von'))} ${paChip(d.tunnelOf)}</p>` : '';
  const about = d
    ? [d.manu, d.product, d.order].filter(Boolean).join(' · ')
    : t('Diese physikalische Adresse wurde nur auf dem Bus beobachtet.');
  const head = `<div class="dhead">${closeBtn()}<div class="dtitle">${paChip(pa)} ${linePill}</div>`
    + `<h3>${esc(d ? d.name || pa : t('Nicht im ETS-Projekt'))}</h3>${tunnel}<p class="muted">${esc(about)}</p>`
    + `<button type="button" class="btn small" data-show="${esc(pa)}">${esc(t('Telegramme dieses Geräts'))}</button></div>`;
  const e = S.monitorLine ? expectedHop(line, S.monitorLine, { project: S.project, notes: getNotes() }) : { hop: null };
  const hop = e.hop == null ? '–'
    : `${esc(fN(e.hop))} <span class="muted">${esc(t('{n} Koppler bis {mon}', { n: fN(e.couplers), mon: S.monitorLine }))}</span>`;
  const facts = `<div class="facts">${fact(t('Raum'), esc(d?.room || '–'))}`
    + fact(t('Zuletzt gesendet'), esc(p?.n ? ageText(p.last) : t('nicht im Zeitraum')))
    + fact(t('Gesendete Telegramme'), esc(fN(p?.n ?? 0)))
    + fact(t('Erwarteter Routingzähler'), hop) + '</div>';
  const out = [head, facts];
  const devs = devsOfPa(pa);
  if (devs.length) out.push(section(t('Abweichungen'), devList(devs, (x) => (x.ga ? ` · ${x.ga}` : ''))));
  const gas = p ? [...p.gas].sort((x, y) => y[1] - x[1]).slice(0, SENDS_TO) : [];
  const linkedGas = new Set((d?.links ?? []).map((l) => l.ga));
  const rows = gas.map(([ga, n]) => {
    const un = d && inEtsGA(ga) && !linkedGas.has(ga) ? ` <span class="pill warn">${esc(t('nicht verknüpft'))}</span>` : '';
    return `<div class="drow">${gaChip(ga)} <span class="grow">${esc(gaName(ga))}</span>${un} <span class="num">${esc(fN(n))}</span></div>`;
  }).join('');
  out.push(section(t('Sendet auf'), rows || `<p class="muted">${esc(t('Keine Telegramme im Zeitraum.'))}</p>`));
  if (d) {
    const links = (d.links ?? []).slice(0, LINKS).map((l) => {
      const send = l.send ? ` <span class="pill info">${esc(t('sendet'))}</span>` : '';
      return `<div class="drow">${gaChip(l.ga)} <span class="grow">${esc(l.text || gaName(l.ga))}</span>${send}</div>`;
    }).join('');
    out.push(section(t('Kommunikationsobjekte laut ETS'), links || `<p class="muted">${esc(t('Keine Verknüpfungen.'))}</p>`));
  }
  return out.join('');
}

export function drawDrawer() {
  const el = $('#drawer');
  const dr = S.drawer;
  if (!el || !dr) return;
  el.innerHTML = `<div class="iv drw">${dr.kind === 'ga' ? drawGA(dr.key) : drawPA(dr.key)}</div>`;
  if (dr.kind === 'ga') bindSendForm(dr.key);
}

export function openDrawer(kind, key) {
  S.drawer = { kind, key };
  const el = $('#drawer');
  if (!el) return;
  el.hidden = false;
  drawDrawer();
  // in the next frame: setting it now would lay the whole page out at once
  requestAnimationFrame(() => { el.scrollTop = 0; });
}

export function closeDrawer() {
  S.drawer = null;
  const el = $('#drawer');
  if (!el) return;
  el.hidden = true;
  el.innerHTML = '';
}

// A new analysis: the open view and drawer are drawn again, unless the user is typing in them.
function typingIn(el) {
  const a = document.activeElement;
  return !!el && !!a && el.contains(a) && /^(INPUT|SELECT|TEXTAREA)$/.test(a.tagName);
}

export function redrawAfterAnalysis() {
  const view = $('#view');
  if (['ga', 'dev', 'abw'].includes(S.view) && views[S.view] && !typingIn(view) && !view.querySelector('form.noteform')) views[S.view](view);
  if (S.drawer && !typingIn($('#drawer'))) drawDrawer();
}

hooks.openDrawer = openDrawer;
hooks.closeDrawer = closeDrawer;
hooks.drawDrawer = drawDrawer;

if (typeof document !== 'undefined') {
  document.addEventListener('bv:analysed', redrawAfterAnalysis);
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape' || !S.drawer || overlayOpen()) return;
    if (document.activeElement?.id === 'q') return;
    closeDrawer();
  });
}

