// Sending: who may send, the ask preferences, the request to the collector and its result text.
import { sendOn } from '../client/col.js';
import { store, toast } from '../shell/dom.js';
import { esc } from '../shell/format.js';
import { isLocalCollector } from '../shell/plant.js';
import { COL } from '../shell/state.js';
import { srv } from '../shell/srv.js';
import { t } from '../shell/t.js';

export const READ_WAIT_MS = 4000;
const ASK_KEY = { read: 'bv-ask-read', write: 'bv-ask-write' };

export const kindWord = (kind) => (kind === 'read' ? t('Leseanfragen') : t('Schreibbefehle'));

// A kind is asked for unless its preference holds false.
export const askFor = (kind) => store.get(ASK_KEY[kind], true) !== false;

export function setAsk(kind, on) {
  store.set(ASK_KEY[kind], !!on);
  if (!on) toast(t('{kind} werden ab jetzt ohne Rückfrage gesendet – änderbar unter Einstellungen → Verbindung → Senden', { kind: kindWord(kind) }));
}

// The plant takes its data from a collector at the customer's site: this collector has no bus of
// its own to send to.
export const remotePlant = () => COL.status?.iface?.mode === 'collector' || COL.status?.connection?.layer === 'collector'
  || COL.status?.connection?.mode === 'collector';

export const canSend = () => sendOn() && !remotePlant();

export const remoteLine = () => `<p class="muted sendno">${esc(t('Diese Anlage holt ihre Daten von einem Collector beim Kunden – gesendet werden kann nur dort.'))}</p>`;

export const help = () => `<button type="button" class="help" data-help="send" title="${esc(t('Erklärung'))}">?</button>`;

export const lockedLine = () => (isLocalCollector()
  ? ` <button type="button" class="btn small" data-sendcfg="on">${esc(t('Freischalten …'))}</button>`
  : esc(t(' Freischalten ist nur am Rechner des Collectors möglich.')));

// POST /api/send; the result is the collector's answer plus the kind, or {ok: false, error}.
export async function postSend(req) {
  const body = { ga: req.ga, kind: req.kind, small: req.small ?? null, hex: req.hex ?? null, label: req.label ?? '' };
  try {
    const r = await fetch('/api/send', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
    const doc = await r.json().catch(() => null);
    if (r.ok && doc && typeof doc === 'object') return { ...doc, kind: req.kind };
    return { ok: false, error: doc?.error || t('Fehlgeschlagen'), kind: req.kind };
  } catch (e) {
    return { ok: false, error: e?.message || String(e), kind: req.kind };
  }
}

const extras = (res) => (res.ms != null ? t(' · {ms} ms', { ms: Math.round(res.ms) }) : '')
  + (res.tunnel_pa ? t(' · über {pa}', { pa: res.tunnel_pa }) : '');

// The result line of the send bar (bar = true) or of the drawer.
export function resultText(res, bar) {
  if (!res.ok) return `✗ ${res.error ? srv(res.error) : bar ? t('Fehler') : t('Fehlgeschlagen')}`;
  let s;
  if (!res.confirmed) s = t('Gesendet, aber ohne Bestätigung vom Bus');
  else if (bar) s = `✓ ${res.kind === 'read' ? t('Leseanfrage gesendet') : t('Geschrieben und vom Bus bestätigt')}`;
  else s = t('✓ Gesendet und vom Bus bestätigt');
  return s + extras(res);
}

export const resultCls = (res) => (!res.ok ? 'crit' : res.confirmed ? 'ok' : 'warn');
