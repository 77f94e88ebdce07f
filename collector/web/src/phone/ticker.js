// The live ticker (view "ticker", phones only): the newest telegrams as cards, narrowed to one
// address, group or sender and to value changes.
import { $ } from '../shell/dom.js';
import { esc } from '../shell/format.js';
import { devName, gaName } from '../shell/plant.js';
import { clicks } from '../shell/registry.js';
import { COL, S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { setView } from '../shell/views.js';
import { liveMode } from '../live/overview.js';
import { tickRows } from './changes.js';
import { changedAt, phCard } from './card.js';
import { bindSuggest } from './suggest.js';

const TICK_SUGGESTIONS = 8;

export const tickState = () => (S.tick ??= { tok: null, changes: false });

function tokChip(tok) {
  const name = tok.k === 'ga' ? gaName(tok.v) : devName(tok.v);
  return `<span class="ftok">${esc([tok.v, name].filter(Boolean).join(' '))}`
    + `<button type="button" data-tickclear="1" aria-label="${esc(t('Entfernen'))}">×</button></span>`;
}

export function paintTicker(now = Date.now()) {
  const list = $('#tickList');
  if (!list) return;
  const rows = tickRows(S.tel, S.R, changedAt, tickState());
  list.innerHTML = rows.length
    ? rows.map((i) => phCard(i, now)).join('')
    : `<p class="muted empty">${esc(t('Keine passenden Telegramme.'))}</p>`;
}

function barHtml() {
  const { tok, changes } = tickState();
  return `${tok ? tokChip(tok) : ''}<button type="button" class="btn small tog" data-tickchg="1" aria-pressed="${changes}">`
    + `${esc(t('Nur Änderungen'))}</button>`;
}

export function renderTicker(el) {
  if (!S.phone) {
    el.innerHTML = '';
    queueMicrotask(() => { if (S.view === 'ticker') setView('live'); });
    return;
  }
  const connected = COL.on && COL.status?.connection?.state === 'connected' && liveMode();
  const tag = connected
    ? `<span class="live-tag"><i class="dot d-live pulse"></i>${esc(t('direkt vom Bus'))}</span>`
    : `<span class="live-tag">${esc(t('Aufzeichnung'))}</span>`;
  el.innerHTML = `<div class="ptick"><div class="ph"><h2>${esc(t('Live-Ticker'))}</h2>${tag}</div>`
    + `<div class="phsearch"><input id="tickq" type="search" autocomplete="off" spellcheck="false" `
    + `placeholder="${esc(t('Auf GA oder Gerät eingrenzen …'))}"><div id="ticksugg" class="sugglist" hidden></div></div>`
    + `<div id="tickBar" class="tickbar">${barHtml()}</div><div id="tickList" class="phlist"></div></div>`;
  bindSuggest($('#tickq'), $('#ticksugg'), TICK_SUGGESTIONS, (tok) => {
    tickState().tok = { k: tok.k, v: tok.v };
    redraw();
  });
  paintTicker();
}

function redraw() {
  const bar = $('#tickBar');
  if (bar) bar.innerHTML = barHtml();
  paintTicker();
}

clicks.tickclear = () => {
  tickState().tok = null;
  redraw();
};
clicks.tickchg = () => {
  const st = tickState();
  st.changes = !st.changes;
  redraw();
};
