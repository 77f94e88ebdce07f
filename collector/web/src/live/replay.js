// Replay of an imported recording on the overview: a clock runs through the recording at 1×, 10×
// or 60× and the telegrams it passes are put on top of the stream; at the end it starts again 15
// minutes before the last telegram. The state survives view switches.
import { $ } from '../shell/dom.js';
import { esc, fT } from '../shell/format.js';
import { clicks, hooks } from '../shell/registry.js';
import { S } from '../shell/state.js';
import { t } from '../shell/t.js';
import { idxAt } from '../charts/time.js';
import { streamRow } from './stream.js';

const TICK_MS = 250;
const PER_TICK = 60;
const PREFILL = 40;
const KEEP = 150;
const BACK = 15 * 60e3;
export const SPEEDS = [1, 10, 60];

export const replay = { timer: null, cursor: 0, speed: 10, clock: 0, paused: false, lastTick: 0, rows: null };

const restartAt = () => Math.max(S.tel[0].t, S.tel[S.tel.length - 1].t - BACK);

function indicator() {
  const el = $('#liveClock');
  if (el) el.textContent = t('Wiedergabe {time}', { time: fT(replay.clock) });
}

function cut(list) {
  while (list.children.length > KEEP) list.lastElementChild.remove();
}

function tick() {
  const list = $('#liveStream');
  const n = S.tel.length;
  if (!list || !n) return stopLive();
  const now = Date.now();
  if (!replay.paused) replay.clock += (now - replay.lastTick) * replay.speed;
  replay.lastTick = now;
  const from = replay.cursor;
  let i = from;
  while (i < n && i - from < PER_TICK && S.tel[i].t <= replay.clock) i++;
  replay.cursor = i;
  let html = '';
  for (let k = i - 1; k >= from; k--) html += streamRow(k, true);
  if (html) list.insertAdjacentHTML('afterbegin', html);
  if (replay.cursor >= n) {
    replay.clock = restartAt();
    replay.cursor = idxAt(replay.clock);
  }
  cut(list);
  indicator();
  return undefined;
}

export function startLive() {
  stopLive();
  const n = S.tel.length;
  const list = $('#liveStream');
  if (!n || !list) return;
  // another recording (a plant opened or imported) starts afresh
  if (replay.rows !== S.tel) replay.clock = 0;
  replay.rows = S.tel;
  if (!replay.clock || replay.clock < S.tel[0].t || replay.clock > S.tel[n - 1].t) replay.clock = restartAt();
  replay.cursor = idxAt(replay.clock);
  let html = '';
  for (let k = replay.cursor - 1; k >= 0 && k >= replay.cursor - PREFILL; k--) html += streamRow(k, false);
  list.innerHTML = html;
  replay.lastTick = Date.now();
  indicator();
  replay.timer = setInterval(tick, TICK_MS);
}

export function stopLive() {
  if (replay.timer) clearInterval(replay.timer);
  replay.timer = null;
}

export function replayHeadHtml() {
  const seg = SPEEDS.map((v) => `<button type="button" data-sp="${v}" aria-pressed="${v === replay.speed}">${v}×</button>`).join('');
  return `<span id="liveClock" class="live-tag">${esc(t('Wiedergabe'))}</span><span class="seg">${seg}</span>`
    + `<button type="button" id="livePause" class="btn small">${esc(replay.paused ? t('Weiter') : t('Pause'))}</button>`;
}

clicks.sp = (el) => {
  replay.speed = +el.dataset.sp || 10;
  for (const b of document.querySelectorAll('[data-sp]')) b.setAttribute('aria-pressed', String(b === el));
};
clicks.livePause = (el) => {
  replay.paused = !replay.paused;
  el.textContent = replay.paused ? t('Weiter') : t('Pause');
};
hooks.stopReplay = stopLive;
