// The group-address view (view "ga"): the tree of main and middle groups and the address table.
import { $ } from '../../shell/dom.js';
import { esc, fN } from '../../shell/format.js';
import { gaChip } from '../../shell/plant.js';
import { clicks, views } from '../../shell/registry.js';
import { S } from '../../shell/state.js';
import { t } from '../../shell/t.js';
import { ageText, current, devPillsFor, freshPill, gaUnionNow, lastValueHtml } from './common.js';
import { gaFilterCounts, gaRows, gaTree, nextSort, sendBehaviour, treeClick } from './model.js';

export const MAX_ROWS = 2000;

const FILTERS = [
  ['all', t('Alle')], ['bus', t('Auf dem Bus')], ['quiet', t('Ohne Telegramm')], ['unk', t('Nicht in ETS')],
  ['dev', t('Mit Abweichung')], ['cyc', t('Fester Zyklus')],
];
const COLS = [
  ['ga', t('GA')], ['name', t('Name')], [null, t('DPT')], ['n', t('Telegramme')], [null, t('Letzter Wert')],
  ['last', t('Zuletzt')], [null, t('Sendeverhalten')], [null, t('Zustand / Abweichung')],
];

const treeState = () => (S.gaTree ??= { sel: 'all', open: new Set() });

function node(key, caret, addr, name, n, active, isMain, indent) {
  const sel = treeState().sel === key;
  const dot = active ? `<i class="tdot" title="${esc(t('{n} davon aktiv', { n: fN(active) }))}"></i>` : '';
  return `<button type="button" class="tnode${indent ? ' mid' : ''}" data-tsel="${esc(key)}"${isMain ? ' data-main="1"' : ''} aria-pressed="${sel}">`
    + `<span class="tcar">${caret}</span><span class="taddr">${esc(addr)}</span><span class="tname">${esc(name)}</span>`
    + `${dot}<span class="tcnt">${esc(fN(n))}</span></button>`;
}

export function gaTreeHtml() {
  const tr = gaTree(gaUnionNow());
  const st = treeState();
  const out = [node('all', '', '', t('Alle'), tr.total, 0, false, false)];
  for (const m of tr.mains) {
    const open = st.open.has(m.key);
    out.push(node(m.key, open ? '▾' : '▸', m.key, m.name || t('Hauptgruppe {m}', { m: m.key }), m.n, m.active, true, false));
    if (open) {
      for (const mi of m.mids) out.push(node(mi.key, '', mi.key, mi.name || t('Mittelgruppe {mi}', { mi: mi.mi }), mi.n, mi.active, false, true));
    }
  }
  if (tr.unk) {
    out.push('<hr class="tdiv">');
    out.push(node('unk', '', '', t('Nicht im ETS-Projekt'), tr.unk, tr.unkActive, false, false));
  }
  return `<div class="gatree" id="gaTree">${out.join('')}</div>`;
}

function rowHtml(r) {
  const html = current().html;
  let h = html.get(r.a);
  if (h === undefined) html.set(r.a, (h = makeRow(r)));
  return h;
}

function makeRow(r) {
  const { a, g, s } = r;
  const name = g
    ? `<div>${esc(g.name || '')}</div>${g.path ? `<div class="sub">${esc(g.path)}</div>` : ''}`
    : `<span class="pill mute">${esc(t('nicht im ETS-Projekt'))}</span>`;
  const beh = sendBehaviour(s);
  return `<div class="arow"><span>${gaChip(a)}</span><span class="nmc">${name}</span><span class="mono">${esc(g?.dpt || '–')}</span>`
    + `<span class="num">${s?.n ? esc(fN(s.n)) : '–'}</span><span class="val">${lastValueHtml(a, s)}</span>`
    + `<span class="nw">${s?.n ? esc(ageText(s.last)) : '–'}</span>`
    + `<span class="nw"${beh.tip ? ` title="${esc(beh.tip)}"` : ''}>${esc(beh.text)}</span>`
    + `<span class="pills">${freshPill(s)} ${devPillsFor(a)}</span></div>`;
}

function headHtml() {
  const so = S.gaSort;
  return `<div class="arow ahead">${COLS.map(([k, label]) => {
    if (!k) return `<span>${esc(label)}</span>`;
    const mark = so.k === k ? (so.dir > 0 ? ' ▲' : ' ▼') : '';
    return `<span><button type="button" class="th" data-sort="${k}" aria-pressed="${so.k === k}">${esc(label)}${mark}</button></span>`;
  }).join('')}</div>`;
}

export function tableHtml() {
  const rows = gaRows(gaUnionNow(), { filter: S.gaFilter, sel: treeState().sel, sort: S.gaSort });
  if (!rows.length) return `<p class="empty">${esc(t('Keine Gruppenadressen in dieser Auswahl.'))}</p>`;
  let body = '';
  const n = Math.min(rows.length, MAX_ROWS);
  for (let k = 0; k < n; k++) body += rowHtml(rows[k]);
  const more = rows.length > MAX_ROWS
    ? `<p class="more">${esc(t('{n} weitere — bitte Suche oder Filter verwenden.', { n: fN(rows.length - MAX_ROWS) }))}</p>` : '';
  return `<div class="agrid" role="table">${headHtml()}${body}</div>${more}`;
}

export function renderGA(el) {
  const union = gaUnionNow();
  const counts = gaFilterCounts(union);
  const inEts = Object.keys(S.project?.gas ?? {}).length;
  const active = counts.bus;
  const seg = FILTERS.map(([k, label]) => `<button type="button" data-gaf="${k}" aria-pressed="${S.gaFilter === k}">${esc(label)} <small>${esc(fN(counts[k]))}</small></button>`).join('');
  const note = S.gaFilter === 'dev'
    ? `<div class="callout">${esc(t('In der Spalte „Abweichung“ steht, was genau nicht passt. Rot = sicher belegt, orange = wahrscheinlich, blau = Hinweis. Mit der Maus über einem Eintrag steht die Erklärung, die Details stehen unter „Abweichungen“.'))}</div>` : '';
  const oldTree = $('#gaTree');
  const treeTop = oldTree ? oldTree.scrollTop : 0;
  el.innerHTML = `<div class="iv addr"><h2>${esc(t('Gruppenadressen'))}</h2>`
    + `<p class="lead">${esc(t('{n} im ETS-Projekt, {m} auf dem Bus aktiv. Links durch Haupt- und Mittelgruppen blättern wie in der ETS; ein Klick auf eine Adresse öffnet alle Details.', { n: fN(inEts), m: fN(active) }))}</p>`
    + `<div class="gawrap">${gaTreeHtml()}<div class="gamain"><div class="seg">${seg}</div>${note}`
    + `<div class="tbox" id="gaTable">${tableHtml()}</div></div></div></div>`;
  const tree = $('#gaTree');
  if (tree && treeTop) tree.scrollTop = treeTop;
}

const redraw = () => { if (S.view === 'ga') renderGA($('#view')); };

clicks.gaf = (el) => {
  S.gaFilter = el.dataset.gaf;
  redraw();
};
clicks.tsel = (el) => {
  S.gaTree = treeClick(treeState(), el.dataset.tsel, el.dataset.main === '1');
  redraw();
};
clicks.sort = (el) => {
  S.gaSort = nextSort(S.gaSort, el.dataset.sort, ['n', 'last']);
  redraw();
};

views.ga = renderGA;
