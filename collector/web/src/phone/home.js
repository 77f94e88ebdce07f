// The phone home (the overview while the phone layout applies): status block with key figures,
// a search, the latest value changes and the way to the ticker and the deviations.
import { coveragePct } from '../analysis/coverage.js';
import { openDevCount } from '../client/notes.js';
import { connState, dotCls } from '../shell/conn.js';
import { $ } from '../shell/dom.js';
import { esc, fN } from '../shell/format.js';
import { ifaceLabel } from '../shell/plant.js';
import { hooks } from '../shell/registry.js';
import { COL, S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { filterBy } from '../table/view.js';
import { countSince } from '../charts/time.js';
import { recentChanges } from './changes.js';
import { changedAt, phCard } from './card.js';
import { bindSuggest } from './suggest.js';

const FIVE_MIN = 300_000;
const HOME_SUGGESTIONS = 10;

function fig(big, label, sub, cls = '', go = '') {
  const inner = `<b class="phf-v${cls}">${esc(big)}</b><span class="phf-l">${esc(label)}</span><small>${esc(sub)}</small>`;
  return go ? `<button type="button" class="phf" data-view="${go}">${inner}</button>` : `<div class="phf">${inner}</div>`;
}

export function statusBlockHtml(now = Date.now()) {
  const c = connState();
  if (!c) return '<section id="phStatus" class="panel phst"></section>';
  const conn = COL.status?.connection ?? {};
  const host = COL.on ? conn.host || COL.status?.iface?.host || '' : '';
  let line = c.long;
  if (host) line = (COL.dev?.host === host && COL.dev?.name ? `${COL.dev.name} · ` : '') + ifaceLabel(host);
  let pill = '';
  if (S.gaps.length && S.coverage < 0.97) {
    const cls = S.coverage < 0.5 ? 'crit' : 'warn';
    pill = `<p class="phst-gap"><span class="pill ${cls}">${esc(t('Lückenhaft'))}</span> `
      + `${esc(t('{coverage} % abgedeckt · {n} Lücken', { coverage: coveragePct(S.coverage), n: fN(S.gaps.length) }))}</p>`;
  }
  const open = openDevCount();
  const figs = fig(fN(countSince(now - FIVE_MIN)), t('Telegramme'), t('letzte 5 Min.'))
    + fig(S.tel.length ? `${coveragePct(S.coverage)} %` : '–', t('Abdeckung'), t('der Aufzeichnung'))
    + fig(fN(open), t('offene'), t('Abweichungen'), open ? ' crit-t' : '', 'abw');
  const again = COL.on && host && conn.state !== 'connected'
    ? `<button type="button" class="btn" data-reconnect="1">${esc(t('Jetzt neu verbinden'))}</button>` : '';
  return `<section id="phStatus" class="panel phst"><div class="phst-h"><i class="dot ${dotCls(c.cls)}"></i>`
    + `<b>${esc(c.head || c.t)}</b></div><p class="muted phst-l">${esc(line)}</p>${pill}`
    + `<div class="phfigs">${figs}</div>${again}</section>`;
}

export function changesHtml(now = Date.now()) {
  const list = recentChanges(S.tel, S.R, changedAt, { now });
  if (!list.length) return `<p class="muted empty">${esc(t('Keine Wertänderungen in den letzten 5 Minuten.'))}</p>`;
  return list.map((i) => phCard(i, now)).join('');
}

function openToken(tok) {
  if ((tok.k === 'ga' && tok.v.split('/').length === 3) || tok.k === 'pa') {
    if (hooks.openDrawer) return hooks.openDrawer(tok.k, tok.v);
  }
  return filterBy(tok);
}

export function phoneHome(el) {
  const open = openDevCount();
  el.innerHTML = `<div class="phome">${statusBlockHtml()}`
    + `<div class="phsearch"><input id="phq" type="search" autocomplete="off" spellcheck="false" `
    + `placeholder="${esc(t('GA, Gerät oder Raum suchen …'))}"><div id="phsugg" class="sugglist" hidden></div></div>`
    + `<section class="panel"><div class="ph"><h3>${esc(t('Gerade geschaltet'))}</h3>`
    + `<span class="muted">${esc(t('Wertänderungen der letzten 5 Minuten'))}</span></div>`
    + `<div id="phChanges" class="phlist">${changesHtml()}</div></section>`
    + `<div class="phbtns"><button type="button" class="btn" data-view="ticker">${esc(t('Live-Ticker'))}</button>`
    + `<button type="button" class="btn" data-view="abw">${esc(t('Abweichungen'))}${open ? esc(` (${fN(open)})`) : ''}</button></div></div>`;
  bindSuggest($('#phq'), $('#phsugg'), HOME_SUGGESTIONS, openToken);
}

// The parts of the home that follow the recording, in place.
export function refreshHome({ status = true } = {}) {
  const list = $('#phChanges');
  if (list) list.innerHTML = changesHtml();
  const st = $('#phStatus');
  if (status && st) st.outerHTML = statusBlockHtml();
}
