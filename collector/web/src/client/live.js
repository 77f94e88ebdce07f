// The recording from the collector: the history of the last days, the live socket, catching up
// after a lag or a reconnect, and the throttled re-analysis after new rows.
import { refreshChrome } from '../shell/chrome.js';
import { hooks } from '../shell/registry.js';
import { COL, S } from '../shell/state.js';
import { setView } from '../shell/views.js';
import { createFeed } from './feed.js';
import { pageForward } from './history.js';
import { readPage } from './rowparse.js';
import { analyseDelay } from './throttle.js';

const DAY = 86400000;
const DAYS = 30;
const RECONNECT_MS = 3000;
const STREAM_MAX = 150;

// One page of the history as {rows, top, count}, read while it arrives.
async function getRows(q) {
  const qs = new URLSearchParams();
  for (const [k, v] of Object.entries(q)) qs.set(k, String(v));
  const r = await fetch(`/api/telegrams?${qs}`, { cache: 'no-store' });
  if (!r.ok) throw new Error(`telegrams: ${r.status}`);
  return readPage(r, q.since_id);
}

function guarded(fn) {
  try {
    fn();
  } catch {
    /* a view that fails to draw must not stop the feed */
  }
}

// Analyses the recording; the result lands in S at once for a small plant, else a little later
// while the page stays responsive. landed(late) runs when it is in S (late: after this returned).
// Scripts in the same window (the desktop bridge, tests, benchmarks) may listen for "bv:analysed".
// Result: a promise, true when the result landed, false when a newer run took over.
export function runAnalysis(landed = () => {}) {
  let late = false;
  const land = () => {
    document.dispatchEvent(new CustomEvent('bv:analysed'));
    guarded(() => landed(late));
  };
  let run;
  try {
    run = hooks.analyse ? hooks.analyse(land) : null;
  } catch {
    run = null;
  }
  late = true;
  if (!run) {
    land();
    return Promise.resolve(true);
  }
  return run.then((how) => how !== 'superseded');
}

// Redraws after a result that landed late.
export const redrawLate = (late) => {
  if (!late) return;
  guarded(refreshChrome);
  guarded(() => setView(S.view));
};

// Rows from the feed. replace: they are the whole recording (read anew after a reset).
function take(rows, replace) {
  if (!S.project) return;
  if (replace) {
    S.tel = rows;
    S.telSource = 'Collector';
    runAnalysis(redrawLate);
    guarded(refreshChrome);
    guarded(() => setView(S.view));
    return;
  }
  const lastId = S.tel.length ? S.tel[S.tel.length - 1].id : undefined;
  const from = S.tel.length;
  for (const r of rows) if (!(r.id <= lastId)) S.tel.push(r);
  if (S.tel.length === from) return;
  liveAppend(from, S.tel.length);
  scheduleAnalyse();
}

const feed = createFeed({ get: getRows, take });

// The recording of the last `days` days as page rows (null when the collector cannot be read).
export async function colLoad(days = DAYS) {
  try {
    const got = await pageForward(getRows, { fromMs: Date.now() - days * DAY });
    feed.setTop(got.top);
    return got.rows;
  } catch {
    return null;
  }
}

// The collector's recording was reset (its highest id lies below the page's): read it anew.
export function colRecordingReset() {
  if (!feed.busy) feed.reload(Date.now() - DAYS * DAY);
}
export const recordingTop = () => feed.top;

export function colResync() {
  return feed.catchUp();
}

export function colLive() {
  if (!COL.on || COL.ws) return;
  const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/api/live`);
  COL.ws = ws;
  ws.onopen = () => feed.catchUp();
  ws.onmessage = (ev) => {
    let msg;
    try {
      msg = JSON.parse(ev.data);
    } catch {
      return;
    }
    feed.message(msg);
  };
  ws.onclose = () => {
    if (COL.ws === ws) COL.ws = null;
    setTimeout(colLive, RECONNECT_MS);
  };
}

// After rows from … to − 1 were appended to S.tel.
export function liveAppend(from, to) {
  guarded(() => hooks.readWatch?.(from, to));
  guarded(() => hooks.phoneRefresh?.(from, to));
  const list = COL.on && document.querySelector('#liveStream');
  if (list && hooks.streamRow) {
    guarded(() => {
      let html = '';
      for (let i = to - 1; i >= from && i >= to - STREAM_MAX; i--) html += hooks.streamRow(S.tel[i], i);
      list.insertAdjacentHTML('afterbegin', html);
      while (list.children.length > STREAM_MAX) list.lastElementChild.remove();
    });
  }
}

function waitVisible() {
  COL.analyseWaitVisible = true;
  const onChange = () => {
    if (document.hidden) return;
    document.removeEventListener('visibilitychange', onChange);
    COL.analyseWaitVisible = false;
    scheduleAnalyse();
  };
  document.addEventListener('visibilitychange', onChange);
}

function analyseNow() {
  COL.analyseTimer = null;
  if (document.hidden) return waitVisible();
  runAnalysis(() => {
    guarded(refreshChrome);
    if (S.view === 'live') guarded(() => hooks.overviewRefresh?.());
    else if (S.view === 'tel' && !S.filter.around) guarded(() => hooks.refreshTel?.(false));
  });
  return undefined;
}

export function scheduleAnalyse() {
  if (COL.analyseTimer || COL.analyseWaitVisible) return;
  if (document.hidden) {
    waitVisible();
    return;
  }
  COL.analyseTimer = setTimeout(analyseNow, analyseDelay(S.analyseMs));
}
