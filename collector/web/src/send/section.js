// The send section of the group-address drawer.
import { BOOL_TXT, HVAC, dptUnit, encodeValue } from '../codec/index.js';
import { colSent } from '../client/col.js';
import { recordingTop } from '../client/live.js';
import { sendOn } from '../client/col.js';
import { typeOf } from '../live/stream.js';
import { $, toast } from '../shell/dom.js';
import { esc, fT } from '../shell/format.js';
import { gaName } from '../shell/plant.js';
import { clicks, hooks } from '../shell/registry.js';
import { COL, S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { askFor, help, kindWord, lockedLine, postSend, remoteLine, remotePlant, resultCls, resultText, setAsk } from './state.js';
import { readWatchHtml, startReadWatch } from './watch.js';

const RECENT = 5;

function controlsHtml(a) {
  const type = typeOf(a);
  let ctl;
  if (type?.main === 1) {
    const txt = BOOL_TXT[type.id] || ['0', '1'];
    ctl = `<div class="sbtns">${[0, 1].map((v) => `<button type="button" class="btn" data-sendsmall="${v}">${esc(txt[v])}</button>`).join('')}</div>`;
  } else if (type?.id === '20.102') {
    ctl = `<div class="sbtns">${HVAC.map((m, v) => `<button type="button" class="btn" data-sendval="${v}">${esc(m)}</button>`).join('')}</div>`;
  } else {
    const unit = type ? dptUnit(type) : '';
    let ph;
    if (type?.main === 16) ph = t('Text, max. 14 Zeichen');
    else if (type) ph = t('Wert') + (unit ? t(' in {unit}', { unit }) : '');
    else ph = t('Rohwert (Hex), z. B. 0C 4C');
    const attrs = type?.main === 16 ? 'maxlength="14"' : type ? 'inputmode="decimal"' : '';
    ctl = `<div class="sform"><input id="sendIn" type="text" autocomplete="off" ${attrs} placeholder="${esc(ph)}">`
      + `<button type="button" class="btn" data-sendval="in">${esc(t('Weiter'))}</button></div>`
      + (type ? '' : `<p class="muted">${esc(t('Kein Datenpunkttyp bekannt – Wert wird roh gesendet.'))}</p>`);
  }
  const read = t('Wert abfragen (Leseanfrage)') + (askFor('read') ? ' …' : '');
  return `${ctl}<button type="button" class="btn small" data-sendread="1">${esc(read)}</button>`;
}

function confirmHtml(p) {
  const name = gaName(p.ga);
  const q = p.kind === 'read'
    ? `<b>${esc(t('Leseanfrage an {ga} senden?', { ga: p.ga }))}</b><br>${esc(t('Leseanfragen können Logiken auslösen.'))}`
    : `<b>${esc(p.label)}</b> ${esc(t('an {ga} {name} senden?', { ga: p.ga, name }))}`;
  const go = p.busy
    ? `<button type="button" class="btn" data-sendgo="1" disabled>${esc(t('Sendet …'))}</button>`
    : `<button type="button" class="btn primary" data-sendgo="1">${esc(t('Jetzt senden'))}</button>`
      + `<button type="button" class="btn" data-sendgo="noask" title="${esc(t('{kind} künftig ohne diese Rückfrage senden', { kind: kindWord(p.kind) }))}">${esc(t('Ja, nie mehr fragen'))}</button>`;
  return `<div class="callout warn sconf"><div>${q}</div><div class="acts">${go}`
    + `<button type="button" class="btn" data-sendcancel="1"${p.busy ? ' disabled' : ''}>${esc(t('Abbrechen'))}</button></div></div>`;
}

function sentHtml(a) {
  const list = (COL.sent ?? []).filter((e) => e.ga === a).slice(0, RECENT);
  if (!list.length) return '';
  return `<div class="slog">${list.map((e) => {
    const what = e.kind === 'read' ? t('Leseanfrage') : e.label || e.data || '';
    const pill = !e.ok ? `<span class="pill crit">${esc(t('fehlgeschlagen'))}</span>`
      : e.confirmed ? `<span class="pill ok">${esc(t('bestätigt'))}</span>` : `<span class="pill warn">${esc(t('ohne Bestätigung'))}</span>`;
    return `<div class="drow"><span class="mono muted">${esc(fT(e.t))}</span> <span class="grow">${esc(what)}</span> ${pill}</div>`;
  }).join('')}</div>`;
}

export function sendSectionHtml(a) {
  if (!COL.on) return '';
  const head = (extra) => `<h4>${esc(t('Senden'))}${extra}</h4>`;
  if (remotePlant()) return `<section class="dsec send">${head('')}${remoteLine()}</section>`;
  const res = S.sendResult?.ga === a ? S.sendResult : null;
  const resLine = res ? `<p class="sres ${resultCls(res)}">${esc(resultText(res, false))}</p>` : '';
  if (!sendOn()) {
    // a send refused because the plant was locked meanwhile still shows its answer
    return `<section class="dsec send">${head('')}<p>${esc(t('Senden ist für diese Anlage gesperrt.'))}${lockedLine()}</p>${resLine}</section>`;
  }
  const p = S.sendPending?.ga === a ? S.sendPending : null;
  return `<section class="dsec send">${head(`${help()} <span class="pill warn">${esc(t('freigeschaltet'))}</span>`)}`
    + (p ? confirmHtml(p) : controlsHtml(a))
    + resLine
    + `<div class="rwatch" data-where="drawer">${readWatchHtml('drawer')}</div>${sentHtml(a)}</section>`;
}

export function rerenderSend(a) {
  const el = $('#sendSec');
  if (!el || S.drawer?.kind !== 'ga' || S.drawer.key !== a) return;
  el.innerHTML = sendSectionHtml(a);
  bindSendForm(a);
}

export function bindSendForm(a) {
  const input = $('#sendIn');
  if (!input) return;
  input.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter') return;
    ev.preventDefault();
    fromInput(a);
  });
}

export async function doSend() {
  const p = S.sendPending;
  if (!p || p.busy) return;
  p.busy = true;
  rerenderSend(p.ga);
  const afterId = recordingTop();
  const t0 = Date.now();
  const res = await postSend(p);
  S.sendResult = { ga: p.ga, ...res };
  if (p.kind === 'read' && res.ok) startReadWatch(p.ga, 'drawer', afterId, t0);
  S.sendPending = null;
  await colSent();
  rerenderSend(p.ga);
  hooks.paintRows?.();
}

function queue(req) {
  S.sendResult = null;
  S.sendPending = { ...req, busy: false };
  if (!askFor(req.kind)) return doSend();
  rerenderSend(req.ga);
  return undefined;
}

const drawerGa = () => (S.drawer?.kind === 'ga' ? S.drawer.key : null);

function fromInput(a) {
  const r = encodeValue(typeOf(a), $('#sendIn')?.value ?? '');
  if (r.error) return toast(r.error);
  return queue({ ga: a, kind: 'write', hex: r.hex, label: r.label });
}

clicks.sendsmall = (el) => {
  const a = drawerGa();
  if (!a) return undefined;
  const v = +el.dataset.sendsmall;
  return queue({ ga: a, kind: 'write', small: v, label: el.textContent });
};
clicks.sendval = (el) => {
  const a = drawerGa();
  if (!a) return undefined;
  if (el.dataset.sendval === 'in') return fromInput(a);
  const r = encodeValue(typeOf(a), el.dataset.sendval);
  if (r.error) return toast(r.error);
  return queue({ ga: a, kind: 'write', hex: r.hex, label: r.label });
};
clicks.sendread = () => {
  const a = drawerGa();
  if (a) return queue({ ga: a, kind: 'read', label: t('Leseanfrage') });
  return undefined;
};
clicks.sendgo = (el) => {
  const p = S.sendPending;
  if (!p || p.busy) return undefined;
  if (el.dataset.sendgo === 'noask') setAsk(p.kind, false);
  return doSend();
};
clicks.sendcancel = () => {
  const p = S.sendPending;
  if (!p || p.busy) return;
  S.sendPending = null;
  rerenderSend(p.ga);
};

hooks.bindSendForm = bindSendForm;
