// One row of the live stream: time, sender → destination, name and value.
import { dec, dptOf } from '../codec/index.js';
import { ownPill } from '../client/col.js';
import { esc, fT } from '../shell/format.js';
import { gaChip, gaName, paChip } from '../shell/plant.js';
import { S } from '../shell/state.js';
import { t } from '../shell/t.js';

// The datapoint type of an address: from the analysis when it knows the address.
export const typeOf = (ga) => (S.R?.types?.has(ga) ? S.R.types.get(ga) : dptOf(S.project, ga));

export function valueHtml(r) {
  if (r.a === 'R') return '<span class="tp tp-r">Read</span>';
  const v = dec(r, typeOf(r.d));
  let out = v.mismatch
    ? `<span class="warn-t" title="${esc(t('Datenlänge passt nicht zum DPT'))}">⚠ ${esc(v.text)}</span>`
    : esc(v.text);
  if (r.a === 'A') out += ` <span class="tp tp-a">${esc(t('Antwort'))}</span>`;
  return out;
}

export function streamRow(i, isNew) {
  const r = S.tel[i];
  if (!r) return '';
  const name = gaName(r.d);
  return `<div class="srow${isNew ? ' new' : ''}"><span class="s-t">${esc(fT(r.t, false))}</span>`
    + `<span class="s-a">${paChip(r.s)}<span class="arr">→</span>${gaChip(r.d)}</span>`
    + `<span class="s-n" title="${esc(name)}">${esc(name)}</span>`
    + `<span class="s-v">${ownPill(r)}${valueHtml(r)}</span></div>`;
}
