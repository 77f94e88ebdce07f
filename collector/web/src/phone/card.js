// One phone card: the latest telegram of a group address as a button that opens its drawer.
import { dec } from '../codec/index.js';
import { ownPill } from '../client/col.js';
import { esc, fAge, fT } from '../shell/format.js';
import { devName, gaName, inEtsGA } from '../shell/plant.js';
import { S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { typeOf } from '../live/stream.js';
import { cycHtml, trendHtml } from '../table/view.js';
import { makeTracker } from './changes.js';

// One change tracker for the phone views: the home's change list and the ticker share it.
export const changedAt = makeTracker();

function valueHtml(i, r) {
  if (r.a === 'R') return `<span class="faint">${esc(t('Leseanfrage'))}</span>`;
  const v = dec(r, typeOf(r.d));
  if (v.mismatch) return `<span class="crit-t">⚠ ${esc(v.text)}</span>`;
  return esc(v.text) + trendHtml(i, r);
}

export function phCard(i, now = Date.now()) {
  const r = S.tel[i];
  if (!r) return '';
  const known = inEtsGA(r.d);
  const name = known ? gaName(r.d) : t('nicht im ETS-Projekt');
  const when = t('{time} · vor {age}', { time: fT(r.t, false), age: fAge(Math.max(0, now - r.t)) });
  return `<button type="button" class="phc" data-ga="${esc(r.d)}">`
    + `<span class="phc-1"><span class="phc-n${known ? '' : ' faint'}">${esc(name)}</span><span class="phc-v">${valueHtml(i, r)}</span></span>`
    + `<span class="phc-2"><span class="ga${known ? '' : ' unk'}">${esc(r.d)}</span>${ownPill(r)}`
    + `<span class="phc-t">${esc(when)}</span><span class="phc-s">${esc(devName(r.s) || r.s)}</span>${cycHtml(r.d)}</span>`
    + '</button>';
}
