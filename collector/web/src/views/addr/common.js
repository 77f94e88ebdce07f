// What the address views and drawers share: the per-analysis index of rows and deviations, the
// deviation pills, last values and ages.
import { dec } from '../../codec/index.js';
import { CAT } from '../../analysis/cats.js';
import { freshness } from '../../analysis/coverage.js';
import { typeOf } from '../../live/stream.js';
import { esc, fAge } from '../../shell/format.js';
import { dataEnd } from '../../shell/plant.js';
import { S } from '../../shell/state.js';
import { t } from '../../shell/t.js';
import { devIndex, devUnion, gaUnion } from './model.js';

let cache = { R: null, project: null, idx: null, ga: null, dev: null, html: new Map() };

// The rows and the deviation index of the current analysis, made once per result.
export function current() {
  if (cache.R !== S.R || cache.project !== S.project) {
    const idx = devIndex(S.devs);
    // html: the table rows drawn so far, by address (they change only with the analysis)
    cache = { R: S.R, project: S.project, idx, ga: null, dev: null, html: new Map() };
  }
  return cache;
}

export function gaUnionNow() {
  const c = current();
  if (!c.ga) c.ga = gaUnion(S.project, S.gaStat, c.idx);
  return c.ga;
}

export function devUnionNow() {
  const c = current();
  if (!c.dev) c.dev = devUnion(S.project, S.paStat);
  return c.dev;
}

export const gradeCls = (g) => (g === 'sicher' ? 'crit' : g === 'wahrscheinlich' ? 'warn' : 'info');
export const catTitle = (cat) => CAT[cat]?.title ?? cat;

const listLen = (d, dflt) => (Array.isArray(d.pas) && d.pas.length ? d.pas.length : dflt);

// The short text of a deviation as a pill in the address table.
export function devShort(d) {
  switch (d.cat) {
    case 'ga-unknown': return t('fehlt in ETS');
    case 'pa-unknown': return t('Sender fehlt in ETS');
    case 'unlinked': return t('{pa} nicht verknüpft', { pa: d.pa ?? '' });
    case 'unlinked-ph': return t('Platzhalter {pa}', { pa: d.pa ?? '' });
    case 'size': return t('Datenlänge ≠ DPT');
    case 'multi-resp': return t('{n} Antwortende', { n: listLen(d, 2) });
    case 'hop': return t('Routingzähler');
    case 'silent': return t('verstummt');
    case 'range': return t('unplausibler Wert');
    case 'multi-writer': return t('{n} Sender', { n: listLen(d, 3) });
    case 'no-dpt': return t('ohne DPT');
    default: return catTitle(d.cat);
  }
}

export function devPill(d) {
  const tip = d.info ? `${catTitle(d.cat)} – ${d.info}` : catTitle(d.cat);
  return `<span class="pill ${gradeCls(d.grade)}" title="${esc(tip)}">${esc(devShort(d))}</span>`;
}

// One pill per distinct text: several senders of one kind of deviation show once.
export function devPillsFor(ga) {
  const seen = new Set();
  const out = [];
  for (const d of current().idx.ga.get(ga) ?? []) {
    if (d.cat === 'never') continue;
    const text = devShort(d);
    if (seen.has(text)) continue;
    seen.add(text);
    out.push(devPill(d));
  }
  return out.join(' ');
}

export const devsOfGa = (ga) => current().idx.ga.get(ga) ?? [];
export const devsOfPa = (pa) => current().idx.pa.get(pa) ?? [];

// The decoded last value of an address: HTML, "–" when none.
export function lastValueHtml(a, s) {
  if (!s || s.lastVal == null || s.lastVal < 0) return '–';
  const r = S.tel[s.lastVal];
  if (!r) return '–';
  const v = dec(r, typeOf(a));
  if (v.mismatch) return `<span class="warn-t">⚠ ${esc(v.text)}</span>`;
  return esc(v.text);
}

export const ageText = (last) => t('vor {age}', { age: fAge(dataEnd() - last) });

export function freshPill(s) {
  const f = freshness(s, dataEnd());
  return `<span class="pill ${f.cls}">${esc(f.label)}</span>`;
}

export const freshOf = (s) => freshness(s, dataEnd());
