// The overview (view "live"): coverage banner, bus activity beside the status card, key figures,
// the live telegram stream (or the replay of an imported recording) and the open deviations.
import { coverageBanner } from '../analysis/index.js';
import { CAT } from '../analysis/cats.js';
import { devDone, getNotes } from '../client/notes.js';
import { $ } from '../shell/dom.js';
import { esc, fAge, fN, fNum, fT, tg } from '../shell/format.js';
import { hooks, views } from '../shell/registry.js';
import { COL, S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { gaChip, isSample, paChip } from '../shell/plant.js';
import { areaChart, charts, devBar, gradePill, seriesData, spark } from '../charts/kit.js';
import { countSince, idxAt } from '../charts/time.js';
import { fitCharts, installFit } from '../charts/fit.js';
import { statusCardHtml } from './status.js';
import { streamRow } from './stream.js';
import { startLive, replayHeadHtml } from './replay.js';

const MIN = 60e3;
const STREAM_FIRST = 60;

// Live mode: the collector records this plant; otherwise an imported recording is replayed.
export const liveMode = () => COL.on && !isSample();

// The series of the analysed rows, made once per analysis result (before the first analysis,
// from the rows themselves).
let seriesOf = { key: null, n: -1, v: null };

function idsOf(rows, key) {
  const m = new Map();
  return rows.map((r) => {
    let k = m.get(r[key]);
    if (k === undefined) m.set(r[key], (k = m.size));
    return k;
  });
}

export function series() {
  const R = S.R;
  const key = R && R.n ? R : S.tel;
  const n = R && R.n ? R.n : S.tel.length;
  if (seriesOf.key === key && seriesOf.n === n) return seriesOf.v;
  const v = R && R.n
    ? seriesData(R.T, R.gid, R.sid, R.n)
    : seriesData(S.tel.map((r) => r.t), idsOf(S.tel, 'd'), idsOf(S.tel, 's'));
  seriesOf = { key, n, v };
  return v;
}

export function activityChart(h = 170) {
  const s = series();
  return areaChart(s.c, s.b0, s.bucket, h, 0, { gaps: S.gaps });
}

function heroFigure() {
  const n = S.tel.length;
  const span = n ? S.tel[n - 1].t - S.tel[0].t : 0;
  const avg = n / Math.max(1, (S.recMs || span) / MIN);
  let tip = t('Durchschnitt über {rec} tatsächlich aufgezeichnete Zeit', { rec: fAge(S.recMs || span) });
  if (S.gaps.length) tip += t(' – {n} Lücken nicht mitgerechnet', { n: S.gaps.length });
  let big;
  let small;
  if (COL.on && COL.status?.connection?.state === 'connected') {
    big = fN(countSince(Date.now() - 5 * MIN));
    small = t('Telegramme in den letzten 5 Minuten · Ø {avg} pro Minute', { avg: fNum(avg, 1) });
  } else {
    big = n ? fNum(Math.round(avg), 0) : '–';
    small = t('Telegramme pro Minute im Mittel');
  }
  return `<div class="hero-fig" title="${esc(tip)}"><b>${esc(big)}</b><small>${esc(small)}</small></div>`;
}

function activityPanel() {
  const n = S.tel.length;
  const connected = COL.on && COL.status?.connection?.state === 'connected';
  const pulse = n || connected ? ' d-live pulse' : '';
  const range = n ? `${fT(S.tel[0].t)} – ${fT(S.tel[n - 1].t)}` : '';
  let body;
  if (n > 1) body = activityChart(charts.lastBoxH || 180);
  else if (connected) body = `<p class="muted empty">${esc(t('Verbunden – warte auf die ersten Telegramme …'))}</p>`;
  else {
    body = `<div class="empty"><p class="muted">${esc(t('Noch keine Telegramme.'))}</p>`
      + `<button type="button" class="btn" data-settab="verbindung">${esc(t('Schnittstelle einrichten'))}</button></div>`;
  }
  return `<section class="panel act"><div class="act-h"><i class="dot${pulse}"></i><b>${esc(t('Busaktivität'))}</b>`
    + `<span class="muted act-range">${esc(range)}</span>${heroFigure()}</div><div class="actbox">${body}</div></section>`;
}

function tile(label, value, sub, sparkHtml, go, hot) {
  const head = go
    ? `<button type="button" class="tile-h" data-view="${go}">${esc(label)} ›</button>`
    : `<span class="tile-h">${esc(label)}</span>`;
  return `<div class="tile${hot ? ' hot' : ''}">${head}<b class="tile-v">${value}</b>`
    + `<small class="tile-s">${esc(sub)}</small>${sparkHtml}</div>`;
}

function tiles() {
  const s = series();
  const n = S.tel.length;
  const p = S.project ?? {};
  const nGas = Object.keys(p.gas ?? {}).length;
  const nDev = Object.keys(p.devices ?? {}).length;
  const lastHour = n ? n - idxAt(S.tel[n - 1].t - 60 * MIN) : 0;
  const g = { sicher: 0, wahrscheinlich: 0, hinweis: 0 };
  for (const d of S.devs) g[d.grade in g ? d.grade : 'hinweis']++;
  const unassigned = +p.unassigned || 0;
  return `<div class="tiles">`
    + tile(t('Telegramme'), esc(fN(n)), n ? t('{n} in der letzten Stunde', { n: fN(lastHour) }) : t('keine geladen'), spark(s.c))
    + tile(t('Aktive Gruppenadressen'), `${esc(fN(S.gaStat.size))} <small>/ ${esc(fN(nGas))}</small>`,
      nGas ? t('aktiv / im ETS-Projekt') : t('kein ETS-Projekt'), spark(s.ga), 'ga')
    + tile(t('Sendende Geräte'), `${esc(fN(S.paStat.size))} <small>/ ${esc(fN(nDev))}</small>`,
      unassigned ? t('{n} Geräte ohne Adresse', { n: fN(unassigned) }) : t('senden / im ETS-Projekt'), spark(s.pa), 'dev')
    + tile(t('Abweichungen zur ETS'), esc(fN(g.sicher)), t('sicher belegt · {n} wahrscheinlich', { n: fN(g.wahrscheinlich) }),
      devBar(g), 'abw', g.sicher !== 0)
    + `</div>`;
}

export function liveTopHtml() {
  const banner = S.R ? coverageBanner(S.R) : '';
  return `${banner}<div class="hero">${activityPanel()}${statusCardHtml()}</div>${tiles()}`;
}

// The first six open deviations that are more than a hint.
export function topDevs() {
  const notes = getNotes();
  const open = [];
  for (const d of S.devs) {
    if (open.length >= 6) break;
    if (d.grade !== 'hinweis' && !devDone(d, notes)) open.push(d);
  }
  if (!open.length) {
    const msg = S.tel.length ? t('Keine offenen Abweichungen.') : t('Abweichungen werden sichtbar, sobald Telegramme vorliegen.');
    return `<p class="muted empty">${esc(msg)}</p>`;
  }
  return open.map((d) => {
    const line = [d.info, d.count != null ? tg(d.count) : '', d.last ? t('zuletzt {time}', { time: fT(d.last) }) : '']
      .filter(Boolean).join(' · ');
    return `<div class="tdev">${gradePill(d.grade)}<b>${esc(CAT[d.cat]?.title ?? d.cat)}</b>`
      + `<span class="tdev-c">${d.ga ? gaChip(d.ga) : ''}${d.pa ? paChip(d.pa) : ''}</span>`
      + `<small class="muted">${esc(line)}</small></div>`;
  }).join('');
}

function streamPanel() {
  const live = liveMode();
  let head;
  let rows = '';
  if (live) {
    head = `<span class="live-tag"><i class="dot d-live pulse"></i>${esc(t('direkt vom Bus'))}</span>`;
    const n = S.tel.length;
    for (let i = n - 1; i >= 0 && i >= n - STREAM_FIRST; i--) rows += streamRow(i, false);
  } else if (S.tel.length) {
    head = replayHeadHtml();
  } else head = '';
  const empty = `<p class="muted stream-empty">${esc(t('Sobald eine Schnittstelle verbunden ist, erscheinen hier die Telegramme in Echtzeit.'))}</p>`;
  return `<section class="panel streampanel"><div class="ph"><h3>${esc(t('Live-Telegramme'))}</h3>${head}</div>`
    + `<div id="liveStream" class="stream">${rows}</div>${empty}</section>`;
}

export function renderLive(el) {
  el.innerHTML = `<div id="liveTop">${liveTopHtml()}</div><div class="live-grid">${streamPanel()}`
    + `<section class="panel"><div class="ph"><h3>${esc(t('Offene Abweichungen'))}</h3>`
    + `<button type="button" class="btn small" data-view="abw">${esc(t('Alle anzeigen'))}</button></div>`
    + `<div id="liveDevs">${topDevs()}</div></section></div>`;
  fitCharts();
  if (!liveMode() && S.tel.length) startLive();
}

// After the throttled re-analysis, while the overview is open.
function refreshTop() {
  const top = $('#liveTop');
  if (!top) return;
  top.innerHTML = liveTopHtml();
  const devs = $('#liveDevs');
  if (devs) devs.innerHTML = topDevs();
  fitCharts();
}

// After every status poll: the status card in place.
export function refreshStatusCard() {
  const card = $('#statusCard');
  if (card && S.view === 'live') card.outerHTML = statusCardHtml();
}

views.live = renderLive;
hooks.overviewRefresh = refreshTop;
hooks.activityChart = () => (S.tel.length > 1 ? activityChart() : '');
hooks.statusCardRefresh = refreshStatusCard;
hooks.streamRow = (row, i) => streamRow(i, true);
const prevAfterPoll = hooks.afterPoll;
hooks.afterPoll = () => {
  prevAfterPoll?.();
  refreshStatusCard();
};
if (typeof window !== 'undefined') installFit(window);
