// Recording gaps, coverage and the counting helpers that work on recorded time.
import { t } from "../shell/t.js";
import { fAge } from "../shell/format.js";

const MIN_GAP = 5 * 60e3;
const EVENT_SLACK = 5000;
const SAMPLES = 5000;
const DAY = 864e5;

// First position in [lo, hi) whose key is >= x (key(i) ascending).
function lowerBound(lo, hi, key, x) {
  while (lo < hi) {
    const m = (lo + hi) >>> 1;
    if (key(m) < x) lo = m + 1;
    else hi = m;
  }
  return lo;
}

function gapThreshold(T, n) {
  const step = Math.max(1, Math.floor(n / SAMPLES));
  const s = [];
  for (let i = 1; i < n; i += step) s.push(T[i] - T[i - 1]);
  s.sort((a, b) => a - b);
  return Math.max(MIN_GAP, 30 * (s.length ? s[s.length >> 1] : 0));
}

// T: telegram times (ascending) with n of them; events: collector events ascending by time;
// live: {collector, demo, state} of the collector connection; now: current time.
export function computeGaps(T, n, events, live, now) {
  const gaps = [];
  if (n > 20) {
    const thr = gapThreshold(T, n);
    const et = (k) => events[k].t;
    for (let i = 1; i < n; i++) {
      const from = T[i - 1];
      const to = T[i];
      if (to - from <= thr) continue;
      let sleep = false;
      let disc = false;
      for (let k = lowerBound(0, events.length, et, from + 1e-9); k < events.length && events[k].t <= to + EVENT_SLACK; k++) {
        if (events[k].t <= from) continue;
        if (events[k].kind === "gap") sleep = true;
        else if (events[k].kind === "disconnect") disc = true;
      }
      const cause = sleep ? "sleep" : disc ? "disconnect" : "quiet";
      gaps.push({ from, to, reason: REASON[cause](), cause, sleep, idx: i, open: false });
    }
    const state = live && live.state;
    if (live && live.collector && !live.demo && state && state !== "connected" && now - T[n - 1] > thr) {
      const cause = state === "retrying" ? "disconnect" : "offline";
      gaps.push({ from: T[n - 1], to: now, reason: REASON[cause](), cause, sleep: false, idx: n, open: true });
    }
  }
  const first = n ? T[0] : 0;
  const end = coverEnd(T, n, gaps);
  const span = n ? end - first : 0;
  let inGaps = 0;
  for (const g of gaps) inGaps += g.to - g.from;
  const recMs = Math.max(0, span - inGaps);
  return { gaps, span, recMs, coverage: span > 0 ? recMs / span : 1 };
}

const REASON = {
  sleep: () => t("Rechner im Ruhezustand"),
  disconnect: () => t("Verbindung unterbrochen"),
  quiet: () => t("keine Telegramme empfangen"),
  offline: () => t("nicht verbunden"),
};

function coverEnd(T, n, gaps) {
  const last = n ? T[n - 1] : 0;
  return gaps.length ? Math.max(last, gaps[gaps.length - 1].to) : last;
}

// The later of the last telegram and the end of the last gap (now, while a gap is open).
export const covEnd = (R) => coverEnd(R.T, R.n, R.gaps);

export const gapDur = (g) => fAge(g.to - g.from);

// Recorded time within [from, to): clipped to the recording, gaps taken out.
export function recordedMs(R, from, to) {
  if (!R.n) return 0;
  const lo = Math.max(from, R.T[0]);
  const hi = Math.min(to, covEnd(R));
  if (hi <= lo) return 0;
  let ms = hi - lo;
  for (const g of R.gaps) ms -= Math.max(0, Math.min(hi, g.to) - Math.max(lo, g.from));
  return Math.max(0, ms);
}

// Telegrams among the ascending row positions `indexes` (all rows when null) with from <= t < to.
export function countIn(R, indexes, from, to) {
  const T = R.T;
  if (indexes == null) {
    return lowerBound(0, R.n, (i) => T[i], to) - lowerBound(0, R.n, (i) => T[i], from);
  }
  const key = (k) => T[indexes[k]];
  const a = lowerBound(0, indexes.length, key, from);
  return lowerBound(a, indexes.length, key, to) - a;
}

// Telegrams per recorded day of one address (of the whole bus when ga is null) in [from, to);
// null with less than 30 minutes of recording in the window.
export function ratePerDay(R, ga, from, to) {
  const rec = recordedMs(R, from, to);
  if (rec < 30 * 60e3) return null;
  let idx = null;
  if (ga != null) {
    const s = R.gaStat.get(ga);
    if (!s) return 0;
    idx = s.idx;
  }
  return (countIn(R, idx, from, to) / rec) * DAY;
}
