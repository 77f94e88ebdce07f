// The device view (view "dev"): every project device and every sender seen on the bus, grouped by
// line or sorted by count, last contact or name.
import { $ } from '../../shell/dom.js';
import { esc, fAge, fN, fNum } from '../../shell/format.js';
import { dataEnd, paChip } from '../../shell/plant.js';
import { clicks, views } from '../../shell/registry.js';
import { S } from '../../shell/state.js';
import { t } from '../../shell/t.js';
import { devUnionNow } from './common.js';
import { byLine, devFilterCounts, devRows, nextSort, paCounts, share } from './model.js';

const FILTERS = [['all', t('Alle')], ['active', t('Haben gesendet')], ['never', t('Ohne Telegramm')], ['unk', t('Unbekannt (nicht in ETS)')]];
const RANGES = [['1h', t('1 Std.')], ['24h', t('24 Std.')], ['7d', t('7 Tage')], ['all', t('Alles')]];
const SORTS = [['pa', t('Adresse')], ['n', t('Gesendet')], ['share', t('Anteil')], ['last', t('Zuletzt')], ['name', t('Name')]];

const view = () => (S.devView ??= { f: 'all', range: 'all', sort: { k: 'pa', share: false, dir: 1 } });
const choice = (so) => (so.share ? 'share' : so.k);

// The sort after a click on a sort button: "Anteil" sorts like "Gesendet" but is its own choice.
export function nextDevSort(so, c) {
  if (choice(so) === c) return { ...so, dir: -so.dir };
  const k = c === 'share' ? 'n' : c;
  return { ...nextSort(null, k, ['n', 'last']), share: c === 'share' };
}

function rowHtml(r, c, total, showLine) {
  const got = c.get(r.pa);
  const d = r.d;
  const name = d
    ? `<div>${esc(d.name || '')}</div>${d.manu || d.product ? `<div class="sub">${esc([d.manu, d.product].filter(Boolean).join(' · '))}</div>` : ''}`
    : `<span class="pill crit">${esc(t('nicht im ETS-Projekt'))}</span><div class="sub">${esc(t('sendet auf {n} GAs', { n: fN(got ? got.gas.size : 0) }))}</div>`;
  const last = got ? t('vor {age}', { age: fAge(dataEnd() - got.last) }) : t('kein Telegramm');
  const linked = d ? fN(new Set((d.links || []).map((l) => l.ga)).size) : '–';
  return `<tr${d ? '' : ' class="unkrow"'}><td>${paChip(r.pa)}</td><td class="nmc">${name}</td>`
    + (showLine ? `<td class="mono">${esc(r.line)}</td>` : '')
    + `<td>${esc(d?.room || '')}</td><td class="num">${esc(fN(got ? got.n : 0))}</td>`
    + `<td class="num">${esc(share(got ? got.n : 0, total, (v) => fNum(v, 1)))}</td>`
    + `<td class="nw">${esc(last)}</td><td class="num">${esc(linked)}</td></tr>`;
}

function groupHead(line, rows, c, cols) {
  const pl = S.project?.lines?.[line];
  let text = t('Linie {line}', { line });
  if (pl?.name) text += ` · ${pl.name}`;
  const sent = rows.reduce((n, r) => n + (c.get(r.pa)?.n ?? 0), 0);
  text += pl ? ` · ${pl.medium || 'TP'} · ` : ' · ';
  text += t('{n} Geräte · {sent} Telegramme', { n: fN(rows.length), sent: fN(sent) });
  const mon = S.monitorLine === line ? ` <span class="pill info">${esc(t('Beobachtungspunkt'))}</span>` : '';
  const unk = pl ? '' : ` <span class="pill crit">${esc(t('Linie nicht im ETS-Projekt'))}</span>`;
  return `<tr class="grp"><td colspan="${cols}">${esc(text)}${mon}${unk}</td></tr>`;
}

export function renderDev(el) {
  const v = view();
  const { map: c, total } = paCounts(S.R, v.range);
  const union = devUnionNow();
  const counts = devFilterCounts(union, c);
  const rows = devRows(union, c, { f: v.f, sort: v.sort });
  const grouped = v.sort.k === 'pa';
  const head = grouped ? t('Nach Linien gruppiert.')
    : `${t('Sortiert nach ')}${v.sort.k === 'name' ? t('Name') : v.sort.k === 'last' ? t('letztem Kontakt') : t('gesendeten Telegrammen')}.`;
  const seg = (list, attr, cur) => list.map(([k, label]) => `<button type="button" data-${attr}="${k}" aria-pressed="${cur === k}">${esc(label)}</button>`).join('');
  const fseg = FILTERS.map(([k, label]) => `<button type="button" data-devf="${k}" aria-pressed="${v.f === k}">${esc(label)} <small>${esc(fN(counts[k]))}</small></button>`).join('');
  const cols = [t('Adresse'), t('Gerät'), ...(grouped ? [] : [t('Linie')]), t('Raum'), t('Gesendet'), t('Anteil'), t('Zuletzt'), t('Verknüpfte GAs')];
  let body = '';
  if (grouped) {
    for (const [line, list] of byLine(rows, v.sort.dir)) {
      body += groupHead(line, list, c, cols.length);
      for (const r of list) body += rowHtml(r, c, total, false);
    }
  } else {
    for (const r of rows) body += rowHtml(r, c, total, true);
  }
  const sent = rows.reduce((n, r) => n + (c.get(r.pa)?.n ?? 0), 0);
  const table = rows.length
    ? `<table class="tbl atbl"><thead><tr>${cols.map((h) => `<th>${esc(h)}</th>`).join('')}</tr></thead><tbody>${body}</tbody></table>`
    : `<p class="empty">${esc(t('Keine Geräte in dieser Auswahl.'))}</p>`;
  el.innerHTML = `<div class="iv addr"><h2>${esc(t('Geräte'))}</h2>`
    + `<p class="lead">${esc(head)} ${esc(t('Rot markierte Adressen senden auf den Bus, stehen aber nicht im ETS-Projekt.'))}</p>`
    + `<div class="acts"><div class="seg">${fseg}</div><div class="seg">${seg(RANGES, 'devr', v.range)}</div>`
    + `<span class="muted">${esc(t('Sortieren:'))}</span><div class="seg">${seg(SORTS, 'dsort', choice(v.sort))}</div></div>`
    + `<p class="muted" id="devCount">${esc(t('{n} Geräte · {total} Telegramme im Zeitraum', { n: fN(rows.length), total: fN(sent) }))}</p>`
    + `<div class="tbox">${table}</div></div>`;
}

const redraw = () => { if (S.view === 'dev') renderDev($('#view')); };

clicks.devf = (el) => {
  view().f = el.dataset.devf;
  redraw();
};
clicks.devr = (el) => {
  view().range = el.dataset.devr;
  redraw();
};
clicks.dsort = (el) => {
  view().sort = nextDevSort(view().sort, el.dataset.dsort);
  redraw();
};

views.dev = renderDev;
