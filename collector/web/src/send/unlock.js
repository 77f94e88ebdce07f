// Unlocking and locking sending: the status-card row, the dialog, the request and the settings card.
import { colPoll, sendOn } from '../client/col.js';
import { $, toast } from '../shell/dom.js';
import { esc } from '../shell/format.js';
import { closeOverlay, overlay } from '../shell/overlay.js';
import { isLocalCollector } from '../shell/plant.js';
import { cards, changes, clicks, hooks, views } from '../shell/registry.js';
import { COL, S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { askFor, remoteLine, remotePlant, setAsk } from './state.js';

const row = (label, value) => `<div class="st-row"><span class="st-k">${label}</span><span class="st-v">${value}</span></div>`;

export function sendRowHtml() {
  if (!COL.on) return '';
  const on = sendOn();
  const pill = on ? `<span class="pill warn">${esc(t('freigeschaltet'))}</span>` : `<span class="pill mute">${esc(t('gesperrt'))}</span>`;
  const btn = isLocalCollector()
    ? `<button type="button" class="btn small" data-sendcfg="${on ? 'off' : 'on'}">${esc(on ? t('Sperren') : t('Freischalten'))}</button>` : '';
  return row(esc(t('Senden')), `${pill}${btn}`);
}

export function confirmSendEnable() {
  overlay(`<div class="sendunlock"><h3>${esc(t('Senden freischalten?'))}</h3>`
    + `<p>${esc(t('Danach können in dieser Anlage Werte auf Gruppenadressen geschrieben und Leseanfragen gestellt werden – von diesem Rechner und von verbundenen Smartphones und Tablets.'))}</p>`
    + `<div class="callout warn">${t('Gesendete Telegramme lösen reale Reaktionen aus. Auch <b>Leseanfragen</b> sind nicht immer harmlos: Sie können Logiken auslösen. Jedes gesendete Telegramm wird protokolliert und in den Listen als „gesendet“ markiert.')}</div>`
    + `<p class="muted">${esc(t('Die Aufzeichnung bleibt davon unberührt: Gesendet wird über einen eigenen, kurzzeitigen Tunnel.'))}</p>`
    + `<div class="acts"><button type="button" class="btn" data-closeov="1">${esc(t('Abbrechen'))}</button>`
    + `<button type="button" class="btn primary" id="sendUnlockGo" autofocus>${esc(t('Senden freischalten'))}</button></div></div>`,
  { label: t('Senden freischalten') });
  $('#sendUnlockGo')?.addEventListener('click', () => {
    closeOverlay();
    setSendEnabled(true);
  });
}

function redrawAll() {
  hooks.statusCardRefresh?.();
  if (S.drawer?.kind === 'ga') hooks.drawDrawer?.();
  if (S.view === 'onb') views.onb?.($('#view'));
  if (S.view === 'tel') hooks.refreshTel?.(false);
}

export async function setSendEnabled(on) {
  try {
    const r = await fetch('/api/send-config', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ enabled: !!on }),
    });
    if (!r.ok) throw new Error((await r.json().catch(() => null))?.error || t('Fehlgeschlagen'));
    await colPoll();
    toast(on ? t('Senden freigeschaltet') : t('Senden gesperrt'));
  } catch (e) {
    toast(e?.message ?? String(e));
  }
  redrawAll();
}

clicks.sendcfg = (el) => (el.dataset.sendcfg === 'on' ? confirmSendEnable() : setSendEnabled(false));
changes.askset = (el) => setAsk(el.dataset.askset, el.checked);

// The settings card "Senden" on the connection tab.
function cardHtml() {
  if (!COL.on) return '';
  const on = sendOn();
  const state = on
    ? `<b>${esc(t('Senden ist freigeschaltet'))}</b><p class="muted">${esc(t('Schreiben und Lesen sind in der Telegrammliste und in den Details jeder Gruppenadresse möglich.'))}</p>`
    : `<b>${esc(t('Senden ist gesperrt'))}</b><p class="muted">${esc(t('Die Anlage wird nur beobachtet. Es wird nichts auf den Bus gesendet.'))}</p>`;
  const btn = isLocalCollector()
    ? `<button type="button" class="btn" data-sendcfg="${on ? 'off' : 'on'}">${esc(on ? t('Senden sperren') : t('Senden freischalten …'))}</button>`
    : `<p class="muted">${esc(t('Freischalten ist nur am Rechner des Collectors möglich.'))}</p>`;
  const ask = on
    ? `<div class="askset">${esc(t('Vor dem Senden nachfragen:'))} `
      + `<label><input type="checkbox" data-askset="read"${askFor('read') ? ' checked' : ''}> ${esc(t('bei Leseanfragen'))}</label> `
      + `<label><input type="checkbox" data-askset="write"${askFor('write') ? ' checked' : ''}> ${esc(t('beim Schreiben'))}</label></div>` : '';
  return `<div class="sendcard" id="sendCard"><h3>${esc(t('Senden'))}</h3>`
    + `<p>${esc(t('Werte auf Gruppenadressen schreiben und Leseanfragen stellen. Standardmäßig gesperrt – die Aufzeichnung bleibt davon unberührt.'))}</p>`
    + `<div class="sstate ${on ? 'on' : ''}">${state}</div>${remotePlant() ? remoteLine() : ''}${btn}${ask}</div>`;
}

cards.send = { tabs: ['verbindung'], order: 50, html: cardHtml };
hooks.sendRowHtml = sendRowHtml;

// "Senden gesperrt" in the telegram table: the settings on the connection tab, at the sending card.
clicks.sendlocked = () => {
  hooks.openSettings?.('verbindung');
  setTimeout(() => document.querySelector('.card-slot[data-card="send"]')?.scrollIntoView({ block: 'start' }), 60);
};
