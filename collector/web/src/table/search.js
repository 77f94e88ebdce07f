// The search field in the page header: group addresses, devices and a telegram filter for what
// was typed. "/" focuses it from anywhere outside an input.
import { $ } from '../shell/dom.js';
import { esc, fAge, fN } from '../shell/format.js';
import { hooks } from '../shell/registry.js';
import { S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { gaNum } from './filter.js';
import { filterBy } from './view.js';

const HITS = 61;
const lookup = (index, key) => (index && Object.prototype.hasOwnProperty.call(index, key) ? index[key] : null);

// The entries for query q: {k: "ga" | "pa" | "tx" | "filter", v, grp, label, hint}.
export function searchItems(q, ctx, now = Date.now()) {
  const query = String(q ?? '').trim();
  const { project, gaStat, paStat } = ctx;
  if (!query || !project) return [];
  const lq = query.toLowerCase();
  const isAddr = /^\d/.test(query) && query.includes('/');
  const isSender = !isAddr && /^\d+\.\d*/.test(query);
  const gas = project.gas ?? {};
  const devs = project.devices ?? {};
  const items = [];

  const gaHits = [];
  const gaMatch = (a) => (isAddr ? a.startsWith(query) : `${lookup(gas, a)?.name ?? ''} ${lookup(gas, a)?.path ?? ''}`.toLowerCase().includes(lq));
  for (const a of Object.keys(gas)) if (gaHits.length < HITS && gaMatch(a)) gaHits.push(a);
  if (isAddr) for (const a of gaStat.keys()) if (gaHits.length < HITS && !lookup(gas, a) && a.startsWith(query)) gaHits.push(a);
  const n = (a) => gaStat.get(a)?.n ?? 0;
  gaHits.sort((x, y) => n(y) - n(x) || gaNum(x) - gaNum(y));
  for (const a of gaHits.slice(0, 8)) {
    const st = gaStat.get(a);
    items.push({ k: 'ga', v: a, grp: t('Gruppenadressen'), label: lookup(gas, a)?.name || t('nicht im ETS-Projekt'),
      hint: st ? t('{count} · vor {age}', { count: fN(st.n), age: fAge(now - st.last) }) : t('kein Telegramm') });
  }

  const paHits = [];
  const devMatch = (pa) => {
    if (isSender) return pa.startsWith(query);
    const d = lookup(devs, pa);
    return !isAddr && !!d && `${d.name ?? ''} ${d.product ?? ''} ${d.room ?? ''}`.toLowerCase().includes(lq);
  };
  for (const pa of Object.keys(devs)) if (paHits.length < HITS && devMatch(pa)) paHits.push(pa);
  if (isSender) for (const pa of paStat.keys()) if (paHits.length < HITS && !lookup(devs, pa) && pa.startsWith(query)) paHits.push(pa);
  const sent = (pa) => paStat.get(pa)?.n ?? 0;
  paHits.sort((x, y) => sent(y) - sent(x));
  for (const pa of paHits.slice(0, 6)) {
    const d = lookup(devs, pa);
    const room = String(d?.room ?? '').split(' › ').pop();
    items.push({ k: 'pa', v: pa, grp: t('Geräte'), label: [d?.name || t('nicht im ETS-Projekt'), room].filter(Boolean).join(' · '),
      hint: t('{n} gesendet', { n: fN(sent(pa)) }) });
  }

  if (isAddr || isSender) {
    const v = query.replace(/[/.]$/, '');
    items.push({ k: 'filter', v, filter: true, tok: { k: isAddr ? 'ga' : 'pa', v, neg: false }, grp: t('Telegramme'),
      label: t('Telegramme filtern: {q}', { q: query }), hint: t('Enter') });
  } else {
    items.push({ k: 'tx', v: query, grp: t('Telegramme'),
      label: t('Alle Telegramme mit „{q}“ in Name, Pfad, Gerät oder Raum', { q: query }), hint: t('Enter') });
  }
  return items;
}

const ss = { items: [], sel: -1 };

function draw() {
  const box = $('#sugg');
  let out = '';
  let grp = null;
  ss.items.forEach((it, i) => {
    if (it.grp !== grp) {
      grp = it.grp;
      out += `<div class="sg-h">${esc(grp)}</div>`;
    }
    const chip = it.k === 'ga' || it.k === 'pa' ? `<span class="${it.k}">${esc(it.v)}</span>` : '';
    out += `<button type="button" class="sg${i === ss.sel ? ' on' : ''}" data-si="${i}"><span class="sg-c">${chip}</span>`
      + `<span class="sg-l">${esc(it.label)}</span><span class="sg-x">${esc(it.hint)}</span></button>`;
  });
  box.innerHTML = out;
  box.hidden = !ss.items.length;
}

export function runSearch(q) {
  ss.items = S.project ? searchItems(q, { project: S.project, gaStat: S.gaStat, paStat: S.paStat }) : [];
  ss.sel = -1;
  draw();
}

export function pickSugg(it) {
  if (!it) return;
  const q = $('#q');
  $('#sugg').hidden = true;
  if (it.k === 'tx' || it.filter) {
    q.value = '';
    filterBy(it.tok ?? { k: 'tx', v: it.v, neg: false });
    return;
  }
  // until the address drawers exist, an address shows its telegrams
  if (hooks.openDrawer) hooks.openDrawer(it.k, it.v);
  else filterBy({ k: it.k, v: it.v, neg: false });
}

function onKey(ev) {
  const box = $('#sugg');
  const n = ss.items.length;
  if ((ev.key === 'ArrowDown' || ev.key === 'ArrowUp') && n) {
    ev.preventDefault();
    ss.sel = ev.key === 'ArrowDown' ? (ss.sel + 1) % n : (ss.sel - 1 + n) % n;
    draw();
  } else if (ev.key === 'Enter' && n && !box.hidden) {
    ev.preventDefault();
    const typed = ev.target.value.trim();
    const exact = ss.items.find((it) => !it.filter && (it.k === 'ga' || it.k === 'pa') && it.v === typed);
    pickSugg(ss.sel >= 0 ? ss.items[ss.sel] : exact ?? ss.items[n - 1]);
  } else if (ev.key === 'Escape') {
    box.hidden = true;
    ev.target.blur();
  }
}

export function installSearch(doc = document) {
  const q = doc.querySelector('#q');
  if (!q) return;
  q.addEventListener('input', () => runSearch(q.value));
  q.addEventListener('focus', () => { if (q.value.trim()) runSearch(q.value); });
  q.addEventListener('keydown', onKey);
  doc.addEventListener('keydown', (ev) => {
    if (ev.key !== '/' || !S.project || ev.ctrlKey || ev.metaKey || ev.altKey) return;
    const el = ev.target;
    if (el?.closest?.('input,textarea,select,[contenteditable=""],[contenteditable=true]')) return;
    ev.preventDefault();
    q.focus();
  });
}

hooks.pickSuggestion = (i) => pickSugg(ss.items[i]);
if (typeof document !== 'undefined') installSearch(document);
