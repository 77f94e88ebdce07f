// The read watch: after a read request, the answers that arrive for the address, shown where the
// request was sent (send bar or drawer) for four seconds.
import { dec } from '../codec/index.js';
import { typeOf } from '../live/stream.js';
import { esc, fN, fT } from '../shell/format.js';
import { devName, paChip } from '../shell/plant.js';
import { hooks } from '../shell/registry.js';
import { S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { READ_WAIT_MS } from './state.js';

let timer = 0;

// afterId: the highest telegram id known before sending; an answer may arrive before the
// collector acknowledged the send, so the rows already received above it are looked at first.
export function startReadWatch(ga, where, afterId, t0) {
  clearTimeout(timer);
  S.readWatch = { ga, where, afterId, t0, answers: [], done: false };
  let from = S.tel.length;
  while (from > 0 && S.tel[from - 1].id > afterId) from--;
  checkReadAnswers(from, S.tel.length);
  timer = setTimeout(() => {
    if (!S.readWatch || S.readWatch.t0 !== t0) return;
    S.readWatch.done = true;
    paintReadWatch();
  }, READ_WAIT_MS);
  paintReadWatch();
}

export function stopReadWatch(where) {
  if (S.readWatch && (!where || S.readWatch.where === where)) {
    clearTimeout(timer);
    S.readWatch = null;
  }
}

export function checkReadAnswers(from, to) {
  const w = S.readWatch;
  if (!w || w.done) return;
  let added = false;
  for (let i = from; i < to; i++) {
    const r = S.tel[i];
    if (r && r.d === w.ga && r.a === 'A' && r.id > w.afterId && !w.answers.some((x) => x.i === i)) {
      w.answers.push({ i, ms: r.t - w.t0 });
      added = true;
    }
  }
  if (added) paintReadWatch();
}

export function readWatchHtml(where) {
  const w = S.readWatch;
  if (!w || w.where !== where) return '';
  if (where === 'drawer' && (S.drawer?.kind !== 'ga' || S.drawer.key !== w.ga)) return '';
  const n = w.answers.length;
  if (!n && !w.done) return `<div class="rw"><span class="spin"></span> ${esc(t('Warte auf Antwort von {ga} …', { ga: w.ga }))}</div>`;
  if (!n) {
    return `<div class="rw none"><b>${esc(t('Keine Antwort auf die Leseanfrage an {ga}', { ga: w.ga }))}</b>`
      + `<div class="muted">${esc(t('Innerhalb von {s} Sekunden hat kein Gerät geantwortet. Meist hat kein Gerät für diese Gruppenadresse das Lesen-Flag gesetzt.', { s: fN(READ_WAIT_MS / 1000) }))}</div></div>`;
  }
  const head = (n === 1 ? t('Antwort') : t('{n} Antworten', { n: fN(n) })) + t(' auf die Leseanfrage an {ga}', { ga: w.ga });
  const lines = w.answers.map(({ i }) => {
    const r = S.tel[i];
    return `<div class="rwa"><b>${esc(dec(r, typeOf(r.d)).text)}</b> ${esc(t('von'))} ${paChip(r.s)} <span>${esc(devName(r.s))}</span> <span class="muted mono">${esc(fT(r.t, false))}</span></div>`;
  }).join('');
  const multi = n > 1 ? `<div class="callout">${esc(t('Mehrere Geräte antworten – üblich ist ein einziger Antwortgeber pro Gruppenadresse.'))}</div>` : '';
  return `<div class="rw got"><b>${esc(head)}</b>${lines}${multi}</div>`;
}

export function paintReadWatch() {
  for (const el of document.querySelectorAll('.rwatch')) el.innerHTML = readWatchHtml(el.dataset.where);
}

hooks.readWatch = checkReadAnswers;
