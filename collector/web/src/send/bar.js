// The send bar under the telegram table: pick a group address, choose or type a value, write or read.
import { HVAC, BOOL_TXT, DPT_NAME, dptUnit, encodeValue } from '../codec/index.js';
import { colSent } from '../client/col.js';
import { recordingTop } from '../client/live.js';
import { typeOf } from '../live/stream.js';
import { $, store, toast } from '../shell/dom.js';
import { esc } from '../shell/format.js';
import { gaName, inEtsGA } from '../shell/plant.js';
import { clicks, hooks } from '../shell/registry.js';
import { S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { filterSuggestions, suggestionsHtml } from '../table/filter.js';
import { sendOn } from '../client/col.js';
import { askFor, canSend, help, kindWord, postSend, remoteLine, remotePlant, resultCls, resultText, setAsk } from './state.js';
import { readWatchHtml, startReadWatch, stopReadWatch } from './watch.js';

const OPEN_KEY = 'bv-sb-open2';
const SUGG_HIDE_MS = 150;
const FULL = /^\d+\/\d+\/\d+$/;

const sb = () => (S.sb ??= { ga: '', pending: null, res: null, open: store.get(OPEN_KEY, false) === true, v1: null, sel: null });
let sugg = [];
let slot = null;

export function sendbarHtml() {
  if (remotePlant() && sendOn()) return `<div class="sendbar off">${remoteLine()}</div>`;
  if (!canSend()) return '';
  const b = sb();
  if (!b.open) {
    return `<button type="button" class="sbfab" data-sbtoggle="1" title="${esc(t('Werte auf Gruppenadressen schreiben oder lesen'))}">${esc(t('⚡ Senden'))}</button>`;
  }
  return `<div class="sendbar" id="sendBar"><div id="sbMsg" class="sbmsg"></div>`
    + `<span class="sbtag">${esc(t('⚡ Senden an'))}</span>`
    + `<span class="sbin"><input id="sbGa" type="text" autocomplete="off" spellcheck="false" placeholder="${esc(t('Gruppenadresse zum Senden …'))}" value="${esc(b.ga)}">`
    + `<span id="sbSugg" class="sugglist" hidden></span></span>`
    + `<span id="sbInfo" class="sbinfo"></span><span id="sbVal" class="sbval"></span><span id="sbHint" class="sbhint"></span>`
    + `<button type="button" class="btn small" data-sbread="1" title="${esc(t('Leseanfrage: der zuständige Teilnehmer antwortet mit dem aktuellen Wert'))}">${esc(t('Lesen'))}</button>`
    + `<button type="button" class="btn small primary" data-sbwrite="1">${esc(t('Schreiben'))}</button>${help()}`
    + `<button type="button" class="ib" data-sbtoggle="1" title="${esc(t('Senden schließen'))}">✕</button></div>`;
}

function valueBox(ga) {
  const b = sb();
  if (!FULL.test(ga)) return { box: `<input id="sbIn" type="text" disabled placeholder="${esc(t('Wert'))}">`, hint: '', ok: false };
  const type = typeOf(ga);
  if (type?.main === 1) {
    const txt = BOOL_TXT[type.id] || ['0', '1'];
    const seg = [0, 1].map((v) => `<button type="button" data-sb1="${v}" aria-pressed="${b.v1 === v}">${esc(txt[v])}</button>`).join('');
    return { box: `<span class="seg">${seg}</span>`, hint: t('Wert antippen, dann Schreiben'), ok: true };
  }
  if (type?.id === '20.102') {
    const opts = HVAC.map((m, v) => `<option value="${v}"${b.sel === v ? ' selected' : ''}>${esc(m)}</option>`).join('');
    return { box: `<select id="sbSel">${opts}</select>`, hint: t('Betriebsart'), ok: true };
  }
  const unit = type ? dptUnit(type) : '';
  const ph = type?.main === 16 ? t('Text, max. 14 Zeichen') : type ? t('Zahl') : t('Rohwert in Hex, z. B. 0C 4C');
  const attrs = type?.main === 16 ? 'maxlength="14"' : type ? 'inputmode="decimal"' : '';
  const hint = type ? DPT_NAME[type.main] ?? '' : t('Kein Datenpunkttyp bekannt – Rohwert');
  return { box: `<input id="sbIn" type="text" autocomplete="off" ${attrs} placeholder="${esc(ph)}">${unit ? `<span class="unit">${esc(unit)}</span>` : ''}`, hint, ok: true };
}

function msgHtml() {
  const b = sb();
  const p = b.pending;
  if (p) {
    const q = p.kind === 'read'
      ? t('Leseanfrage an <b>{ga}</b> senden? Kann Logiken auslösen.', { ga: esc(p.ga) })
      : t('<b>{label}</b> an <b>{ga}</b> {name} schreiben?', { label: esc(p.label), ga: esc(p.ga), name: esc(gaName(p.ga)) });
    return `<span>${q}</span><button type="button" class="btn small primary" data-sbgo="1">${esc(t('Ja, senden'))}</button>`
      + `<button type="button" class="btn small" data-sbgo="noask" title="${esc(t('{kind} künftig ohne diese Rückfrage senden', { kind: kindWord(p.kind) }))}">${esc(t('Ja, nie mehr fragen'))}</button>`
      + `<button type="button" class="btn small" data-sbcancel="1">${esc(t('Abbrechen'))}</button>`;
  }
  if (b.res?.sending) return `<span class="spin"></span> ${esc(t('Wird gesendet …'))}`;
  const res = b.res ? `<span class="sres ${resultCls(b.res)}">${esc(resultText(b.res, true))}</span>` : '';
  return `${res}<span class="rwatch" data-where="sb">${readWatchHtml('sb')}</span>`;
}

export function renderSendbar() {
  const bar = $('#sendBar');
  if (!bar) return;
  const b = sb();
  const ga = b.ga.trim();
  const full = FULL.test(ga);
  const type = full ? typeOf(ga) : null;
  $('#sbInfo').textContent = full ? (inEtsGA(ga) ? gaName(ga) : t('nicht im ETS-Projekt')) + (type ? t(' · DPT {dpt}', { dpt: type.id }) : '') : '';
  const v = valueBox(ga);
  const keep = $('#sbIn')?.value ?? '';
  $('#sbVal').innerHTML = v.box;
  const inp = $('#sbIn');
  if (inp && !inp.disabled) inp.value = keep;
  $('#sbHint').textContent = v.hint;
  const busy = !!b.res?.sending;
  for (const el of bar.querySelectorAll('[data-sbread],[data-sbwrite]')) el.disabled = !v.ok || busy;
  const msg = $('#sbMsg');
  msg.innerHTML = msgHtml();
  bindValue();
}

function bindValue() {
  $('#sbIn')?.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      sbWrite();
    }
  });
  $('#sbSel')?.addEventListener('change', (ev) => { sb().sel = +ev.target.value; });
}

function showSugg(input) {
  const box = $('#sbSugg');
  const q = input.value.trim();
  sugg = q ? filterSuggestions(q, false, { project: S.project, gaStat: S.gaStat, paStat: S.paStat })
    .filter((it) => it.tok.k === 'ga' && FULL.test(it.tok.v)).slice(0, 8) : [];
  box.innerHTML = sugg.length ? suggestionsHtml(sugg, 0, 'data-sbsi') : '';
  box.hidden = !sugg.length;
}

export function bindSendbar() {
  const input = $('#sbGa');
  if (!input) return;
  input.addEventListener('input', () => {
    sb().ga = input.value;
    showSugg(input);
    renderSendbar();
  });
  input.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter') return;
    ev.preventDefault();
    const typed = input.value.trim();
    if (sugg.length) sbPick(sugg[0].tok.v);
    else if (FULL.test(typed)) sbPick(typed);
  });
  input.addEventListener('blur', () => setTimeout(() => { const bx = $('#sbSugg'); if (bx) bx.hidden = true; }, SUGG_HIDE_MS));
  $('#sbSugg').addEventListener('mousedown', (ev) => {
    const el = ev.target.closest('[data-sbsi]');
    if (!el) return;
    ev.preventDefault();
    sbPick(sugg[+el.dataset.sbsi]?.tok.v);
  });
  renderSendbar();
}

export function sendBarMount(el) {
  slot = el ?? slot;
  if (!slot) return;
  slot.innerHTML = sendbarHtml();
  bindSendbar();
}

export function sbPick(ga) {
  if (!ga) return;
  const b = sb();
  if (!b.open) {
    b.open = true;
    store.set(OPEN_KEY, true);
    if (S.view === 'tel') sendBarMount();
  }
  Object.assign(b, { ga, pending: null, res: null, v1: null, sel: null });
  stopReadWatch('sb');
  const input = $('#sbGa');
  if (input) input.value = ga;
  const box = $('#sbSugg');
  if (box) box.hidden = true;
  renderSendbar();
  $('#sendBar')?.scrollIntoView({ block: 'nearest' });
  setTimeout(() => ($('#sbIn') ?? $('#sbSel') ?? $('#sendBar [data-sb1]'))?.focus(), 30);
}

export function sbWrite() {
  const b = sb();
  const ga = b.ga.trim();
  if (!FULL.test(ga)) return;
  const type = typeOf(ga);
  if (type?.main === 1) {
    if (b.v1 == null) return toast(t('Bitte zuerst einen Wert wählen'));
    const txt = BOOL_TXT[type.id] || ['0', '1'];
    return sbQueue({ ga, kind: 'write', small: b.v1, label: txt[b.v1] });
  }
  let input;
  if (type?.id === '20.102') input = String(b.sel ?? +($('#sbSel')?.value ?? 0));
  else {
    input = $('#sbIn')?.value ?? '';
    if (!input.trim()) return toast(t('Bitte einen Wert eingeben'));
  }
  const r = encodeValue(type, input);
  if (r.error) return toast(r.error);
  return sbQueue({ ga, kind: 'write', hex: r.hex, label: r.label });
}

export function sbQueue(p) {
  const b = sb();
  if (b.res?.sending) return undefined;
  b.res = null;
  stopReadWatch('sb');
  if (!askFor(p.kind)) return sbSend(p);
  b.pending = p;
  renderSendbar();
  return undefined;
}

// A second send while one is in flight is ignored.
export async function sbSend(p) {
  const b = sb();
  if (b.res?.sending) return;
  b.pending = null;
  b.res = { sending: true };
  stopReadWatch('sb');
  renderSendbar();
  const afterId = recordingTop();
  const t0 = Date.now();
  const res = await postSend(p);
  b.res = res;
  if (p.kind === 'read' && res.ok) startReadWatch(p.ga, 'sb', afterId, t0);
  await colSent();
  renderSendbar();
  hooks.paintRows?.();
}

clicks.sbtoggle = () => {
  const b = sb();
  b.open = !b.open;
  store.set(OPEN_KEY, b.open);
  hooks.refreshTel?.(false);
  sendBarMount();
  if (b.open) $('#sbGa')?.focus();
};
clicks.sbga = (el) => sbPick(el.dataset.sbga);
clicks.sbread = () => {
  const ga = sb().ga.trim();
  if (FULL.test(ga)) sbQueue({ ga, kind: 'read', label: t('Leseanfrage') });
};
clicks.sbwrite = () => sbWrite();
clicks.sb1 = (el) => {
  sb().v1 = +el.dataset.sb1;
  renderSendbar();
};
clicks.sbgo = (el) => {
  const p = sb().pending;
  if (!p) return undefined;
  if (el.dataset.sbgo === 'noask') setAsk(p.kind, false);
  return sbSend(p);
};
clicks.sbcancel = () => {
  sb().pending = null;
  renderSendbar();
};

hooks.sendBarMount = sendBarMount;
