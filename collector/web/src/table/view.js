// The telegram view (view "tel"): filter bar, table head and the virtual list of the filtered rows.
import { dec, rawText } from '../codec/index.js';
import { ownPill, sendOn } from '../client/col.js';
import { $ } from '../shell/dom.js';
import { esc, fAge, fN, fT } from '../shell/format.js';
import { devName, gaChip, gaName, inEtsGA, inEtsPA, paChip, typePill } from '../shell/plant.js';
import { clicks, hooks, views } from '../shell/registry.js';
import { COL, initialFilter, S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { setView } from '../shell/views.js';
import { typeOf } from '../live/stream.js';
import { applyFilter, filterSuggestions, isExact, RANGES, suggestionsHtml, tokenFrom } from './filter.js';
import { scrollFor, spacerHeight, topRow, visibleSlice } from './vlist.js';

const CTX_MS = 60e3;
const SUGG_HIDE_MS = 150;
const TYPES = [['W', 'Write'], ['R', 'Read'], ['A', t('Antwort')]];
const RANGE_LABELS = [['1h', t('1 Std.')], ['6h', t('6 Std.')], ['24h', t('24 Std.')], ['all', t('Alles')]];

const touchQuery = typeof matchMedia === 'function' ? matchMedia('(max-width:860px), (pointer:coarse)') : null;
export const RH = () => (touchQuery?.matches ? 44 : 34);

// The filtered rows of the last refresh: telegram index i >= 0, gap k as −(k + 1).
export let telRows = new Int32Array(0);
let telGaps = 0;

// ---------------------------------------------------------------- cells

export const cycLabel = (s) => fAge(s.fixed);

export function cycHtml(ga) {
  const s = S.gaStat.get(ga);
  if (!s?.fixed) return '';
  const c = cycLabel(s);
  return `<span class="cyc" title="${esc(t('Sendet zyklisch mit festem Intervall von {cycle}', { cycle: c }))}">⟳ ${esc(c)}</span>`;
}

export function trendHtml(i, r) {
  const R = S.R;
  const p = R && i < R.n ? R.prev[i] : -1;
  if (p == null || p < 0) return '';
  const pr = S.tel[p];
  const type = typeOf(r.d);
  const now = dec(r, type);
  const before = dec(pr, type);
  const tip = t('vorher: {value} · vor {age}', { value: before.text || '–', age: fAge(r.t - pr.t) });
  let mark;
  if (now.num != null && before.num != null) mark = now.num > before.num ? '↑' : now.num < before.num ? '↓' : '=';
  else mark = now.text === before.text ? '=' : '≠';
  return `<span class="trend" title="${esc(tip)}">${mark}</span>`;
}

function valueCell(i, r) {
  if (r.a === 'R') return `<span class="faint">${esc(t('Leseanfrage'))}</span>`;
  const type = typeOf(r.d);
  const v = dec(r, type);
  let out;
  if (v.mismatch) {
    out = `<span class="warn-t" title="${esc(t('Datenlänge passt nicht zum DPT {dpt}', { dpt: type?.id ?? '' }))}">⚠ ${esc(v.text)}</span>`;
  } else if (v.unknown || !type) {
    out = `<span class="faint" title="${esc(t('Kein DPT bekannt'))}">${esc(v.text)}</span>`;
  } else {
    out = v.color ? `<i class="cdot" style="background:${esc(v.text)}"></i>${esc(v.text)}` : esc(v.text);
  }
  return out + trendHtml(i, r) + cycHtml(r.d);
}

function nameCell(chip, known, name) {
  return `${chip}<span class="nm${known ? '' : ' faint'}">${esc(known ? name : t('nicht in ETS'))}</span>`;
}

function gapRowHtml(k, rh) {
  const g = S.gaps[k];
  if (!g) return '';
  const text = t('Keine Aufzeichnung {from} – {to} · {duration} · {reason}', {
    from: fT(g.from), to: g.open ? t('jetzt') : fT(g.to), duration: fAge(g.to - g.from), reason: g.reason ?? '',
  });
  return `<div class="trow gaprow" style="height:${rh}px"><span>⚠ ${esc(text)}</span></div>`;
}

function telRowHtml(i, rh, canSend) {
  const r = S.tel[i];
  const d = fT(r.t);
  const hl = S.filter.hl === i ? ' hl' : '';
  const dpt = S.project?.gas?.[r.d]?.dpt;
  const acts = (canSend ? `<button type="button" class="ib" data-sbga="${esc(r.d)}" title="${esc(t('An {ga} senden', { ga: r.d }))}">➤</button>` : '')
    + `<button type="button" class="ib ctx" data-ctx="${i}" title="${esc(t('Kontext: alle Telegramme 60 s vor und nach diesem – ohne Filter'))}">${esc(t('Kontext'))}</button>`;
  return `<div class="trow${hl}" style="height:${rh}px" data-i="${i}">`
    + `<span class="c-t"><span class="c-d">${esc(d.slice(0, 7))}</span>${esc(d.slice(7))}</span>`
    + `<span class="c-s">${nameCell(paChip(r.s), inEtsPA(r.s), devName(r.s))}</span>`
    + `<span class="c-g">${nameCell(gaChip(r.d), inEtsGA(r.d), gaName(r.d))}</span>`
    + `<span class="c-ty"><span class="tp tp-${r.a.toLowerCase()}">${esc(typePill(r.a))}</span>${ownPill(r)}</span>`
    + `<span class="c-v">${valueCell(i, r)}</span>`
    + `<span class="c-r">${esc(rawText(r))}</span>`
    + `<span class="c-p">${esc(dpt || '–')}</span>`
    + `<span class="c-a">${acts}</span></div>`;
}

// ---------------------------------------------------------------- virtual list

// The rows now in the document: [first, last) of telRows, or null after a refresh.
let painted = null;

function rowsHtml(from, to, rh, canSend) {
  let html = '';
  for (let k = from; k < to; k++) {
    const v = telRows[k];
    html += v >= 0 ? telRowHtml(v, rh, canSend) : gapRowHtml(-v - 1, rh);
  }
  return html;
}

// Paints the visible slice. A small scroll only adds and removes the rows at the edges, so the
// browser lays out a row or two instead of the whole block.
export function paintRows() {
  const list = $('#tlist');
  const block = $('#tblock');
  if (!list || !block) return;
  const rh = RH();
  const n = telRows.length;
  if (!n) {
    painted = null;
    block.style.transform = '';
    block.innerHTML = `<div class="tempty">${esc(t('Keine Telegramme für diese Auswahl. Filter anpassen oder'))} `
      + `<button type="button" class="btn small" data-clear="1">${esc(t('zurücksetzen'))}</button></div>`;
    return;
  }
  const { first, last, top } = visibleSlice(list.scrollTop, list.clientHeight, n, rh);
  const canSend = sendOn();
  const p = painted;
  if (p && p.rh === rh && p.canSend === canSend && first < p.last && last > p.first) {
    for (let k = p.first; k < first; k++) block.firstElementChild?.remove();
    for (let k = last; k < p.last; k++) block.lastElementChild?.remove();
    if (first < p.first) block.insertAdjacentHTML('afterbegin', rowsHtml(first, p.first, rh, canSend));
    if (last > p.last) block.insertAdjacentHTML('beforeend', rowsHtml(p.last, last, rh, canSend));
  } else {
    block.innerHTML = rowsHtml(first, last, rh, canSend);
  }
  painted = { first, last, rh, canSend };
  block.style.transform = `translateY(${top}px)`;
}

function countText() {
  let s = t('{n} Telegramme', { n: fN(telRows.length - telGaps) });
  if (telGaps) s += t(' · {k} Lücken', { k: fN(telGaps) });
  return s;
}

// The telegram index standing at the top of the view, to keep the reader's place.
function topTelegram(list, rh) {
  const k = topRow(list.scrollTop, list.clientHeight, telRows.length, rh);
  for (let j = k; j < telRows.length; j++) if (telRows[j] >= 0) return telRows[j];
  return -1;
}

export function refreshTel(resetScroll) {
  const list = $('#tlist');
  if (!list || !S.R) return;
  const rh = RH();
  const anchor = !resetScroll && list.scrollTop > 0 ? topTelegram(list, rh) : -1;
  telRows = applyFilter(S.R, S.filter, S.project);
  painted = null;
  const n = telRows.length;
  telGaps = 0;
  for (let k = 0; k < n; k++) if (telRows[k] < 0) telGaps++;
  $('#tspacer').style.height = `${spacerHeight(n, rh)}px`;
  const count = $('#fcount');
  if (count) count.textContent = countText();
  if (resetScroll) {
    const pos = S.filter.hl != null ? telRows.indexOf(S.filter.hl) : -1;
    list.scrollTop = pos >= 0 ? scrollFor(pos, n, rh, list.clientHeight, true) : 0;
  } else if (anchor >= 0) {
    const pos = telRows.indexOf(anchor);
    if (pos >= 0) list.scrollTop = scrollFor(pos, n, rh, list.clientHeight);
  }
  paintRows();
}

// ---------------------------------------------------------------- filter bar

function tokenChip(tok, k) {
  let label;
  if (tok.k === 'ga') label = [tok.v, gaName(tok.v)].filter(Boolean).join(' · ');
  else if (tok.k === 'pa') label = [tok.v, devName(tok.v)].filter(Boolean).join(' · ');
  else label = `„${tok.v}“`;
  if (tok.neg) label = t('ohne {label}', { label });
  return `<span class="ftok${tok.neg ? ' neg' : ''}">${esc(label)}<button type="button" data-rmtok="${k}" aria-label="${esc(t('Entfernen'))}">×</button></span>`;
}

export function renderFbar() {
  const f = S.filter;
  const chips = f.tokens.map(tokenChip);
  if (f.around) {
    chips.push(`<span class="ftok ctxchip">${esc(t('Umfeld ±{s} s um {time}', { s: fN(f.around.w / 1000), time: fT(f.around.t) }))}`
      + `<button type="button" data-rmaround="1" aria-label="${esc(t('Entfernen'))}">×</button></span>`);
  }
  const types = TYPES.map(([k, label]) => `<button type="button" data-type="${k}" aria-pressed="${!!f.types[k]}">${esc(label)}</button>`).join('');
  const ranges = f.around ? '' : `<span class="seg">${RANGE_LABELS.map(([k, label]) => `<button type="button" data-range="${k}" aria-pressed="${f.range === k}">${esc(label)}</button>`).join('')}</span>`;
  const dirty = f.tokens.length || f.around || f.changes || !f.types.W || !f.types.R || !f.types.A;
  const locked = COL.on && !COL.status?.sendEnabled
    ? `<button type="button" class="btn small" data-sendlocked="1">${esc(t('Senden gesperrt'))}</button>` : '';
  return `${chips.join('')}<span class="fin"><input id="fq" type="text" autocomplete="off" spellcheck="false" `
    + `placeholder="${esc(t('Filtern nach Adresse, Gerät oder Name … (– davor schließt aus)'))}"><span id="fsugg" class="sugglist" hidden></span></span>`
    + `<span class="flabel">${esc(t('Anzeigen:'))}</span><span class="seg">${types}</span>`
    + `<button type="button" class="btn small tog" data-chg="1" aria-pressed="${!!f.changes}">${esc(t('Nur Änderungen'))}</button>`
    + ranges
    + (dirty ? `<button type="button" class="btn small" data-clear="1">${esc(t('Zurücksetzen'))}</button>` : '')
    + locked
    + `<span id="fcount" class="fcount">${esc(countText())}</span>`;
}

// The filter input and its suggestions.
const fs = { items: [], sel: -1, moved: false, hideTimer: 0 };

function showFsugg(input) {
  const box = $('#fsugg');
  const raw = input.value.trim();
  const neg = raw[0] === '-' || raw[0] === '!';
  const q = neg ? raw.slice(1).trim() : raw;
  if (!q) {
    box.hidden = true;
    fs.items = [];
    return;
  }
  fs.items = filterSuggestions(q, neg, { project: S.project, gaStat: S.gaStat, paStat: S.paStat });
  fs.sel = fs.items.length ? 0 : -1;
  fs.moved = false;
  box.innerHTML = suggestionsHtml(fs.items, fs.sel, 'data-fsi');
  box.hidden = false;
}

function addToken(tok) {
  if (!tok) return;
  S.filter.tokens = [...S.filter.tokens, tok];
  redrawBar();
  refreshTel(true);
  $('#fq')?.focus();
}

function onKey(ev) {
  const input = ev.target;
  const box = $('#fsugg');
  if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
    if (!fs.items.length) return;
    ev.preventDefault();
    const d = ev.key === 'ArrowDown' ? 1 : -1;
    fs.sel = (fs.sel + d + fs.items.length) % fs.items.length;
    fs.moved = true;
    box.innerHTML = suggestionsHtml(fs.items, fs.sel, 'data-fsi');
  } else if (ev.key === 'Enter') {
    ev.preventDefault();
    const typed = tokenFrom(input.value);
    // a complete address, group, line or sender is taken as typed unless an entry was chosen
    if (isExact(typed) && !fs.moved) addToken(typed);
    else if (fs.sel >= 0 && fs.items[fs.sel] && !box.hidden) addToken(fs.items[fs.sel].tok);
    else addToken(typed);
  } else if (ev.key === 'Escape') {
    box.hidden = true;
  }
}

function bindBar() {
  const input = $('#fq');
  if (!input) return;
  input.addEventListener('input', () => showFsugg(input));
  input.addEventListener('keydown', onKey);
  input.addEventListener('blur', () => {
    clearTimeout(fs.hideTimer);
    fs.hideTimer = setTimeout(() => { const b = $('#fsugg'); if (b) b.hidden = true; }, SUGG_HIDE_MS);
  });
  $('#fsugg').addEventListener('mousedown', (ev) => {
    const b = ev.target.closest('[data-fsi]');
    if (!b) return;
    ev.preventDefault();
    addToken(fs.items[+b.dataset.fsi]?.tok);
  });
}

function redrawBar() {
  const bar = $('#fbar');
  if (!bar) return;
  bar.innerHTML = renderFbar();
  bindBar();
}

// ---------------------------------------------------------------- the view

const HEAD = () => `<div class="trow thead"><span class="c-t">${esc(t('Zeit'))}</span><span class="c-s">${esc(t('Quelle'))}</span>`
  + `<span class="c-g">${esc(t('Ziel'))}</span><span class="c-ty">${esc(t('Typ'))}</span><span class="c-v">${esc(t('Wert'))}</span>`
  + `<span class="c-r">${esc(t('Rohwert'))}</span><span class="c-p">DPT</span><span class="c-a"></span></div>`;

export function renderTel(el) {
  if (!S.tel.length) {
    el.innerHTML = `<div class="panel telnone"><h2>${esc(t('Telegramme'))}</h2><p class="muted">${esc(t('Noch keine Telegramme geladen.'))}</p>`
      + `<button type="button" class="btn" id="telLoad">${esc(t('Telegramme laden'))}</button></div>`;
    $('#telLoad').addEventListener('click', () => $('#fileCsv').click());
    return;
  }
  el.innerHTML = `<div class="telview"><div id="fbar" class="fbar"></div><div class="ttable">${HEAD()}`
    + `<div id="tlist" class="tlist"><div id="tspacer" class="tspacer"><div id="tblock" class="tblock"></div></div></div></div>`
    + `<div id="sendBarSlot"></div></div>`;
  redrawBar();
  $('#tlist').addEventListener('scroll', paintRows, { passive: true });
  hooks.sendBarMount?.($('#sendBarSlot'));
  refreshTel(true);
}

function rerender() {
  if (S.view === 'tel') {
    redrawBar();
    refreshTel(true);
  } else setView('tel');
}

// Replaces every filter setting by one token (from the "Telegramme" buttons elsewhere).
export function filterBy(tok) {
  S.filter = { ...initialFilter(), tokens: tok ? [tok] : [] };
  if (S.view === 'tel') {
    redrawBar();
    refreshTel(true);
  } else setView('tel');
}

// Everything around telegram i, ±w, without any filter.
export function showContext(i, w = CTX_MS) {
  const r = S.tel[i];
  if (!r) return;
  S.filter = { ...S.filter, around: { t: r.t, w }, hl: i, tokens: [], changes: false, types: { W: true, R: true, A: true } };
  rerender();
}

clicks.ctx = (el) => showContext(+el.dataset.ctx);
clicks.show = (el) => filterBy(tokenFrom(el.dataset.show));
clicks.rmtok = (el) => {
  S.filter.tokens = S.filter.tokens.filter((_, k) => k !== +el.dataset.rmtok);
  rerender();
};
clicks.rmaround = () => {
  S.filter.around = null;
  redrawBar();
  refreshTel(false);
};
clicks.type = (el) => {
  const k = el.dataset.type;
  S.filter.types = { ...S.filter.types, [k]: !S.filter.types[k] };
  if (!S.filter.types.W && !S.filter.types.R && !S.filter.types.A) S.filter.types[k] = true;
  rerender();
};
clicks.chg = () => {
  S.filter.changes = !S.filter.changes;
  rerender();
};
clicks.range = (el) => {
  if (RANGES[el.dataset.range] || el.dataset.range === 'all') S.filter.range = el.dataset.range;
  rerender();
};
clicks.clear = () => {
  S.filter = initialFilter();
  rerender();
};

views.tel = renderTel;
hooks.refreshTel = (reset) => { if (S.view === 'tel') refreshTel(reset); };
// After sending: the rows are drawn anew (the sent mark).
hooks.paintRows = () => {
  painted = null;
  paintRows();
};
hooks.showContext = showContext;
hooks.filterBy = filterBy;
if (typeof window !== 'undefined') {
  window.addEventListener('resize', () => { if (S.view === 'tel') refreshTel(false); });
}
