// Calendar days of a recording, rates per recorded day and the detection of permanent rate
// changes per group address. Inputs are the analysis result R (see analysis/index.js).
import { covEnd, ratePerDay, recordedMs } from "../analysis/gaps.js";

export const DAY = 864e5;
const MIN_DAY_REC = 2 * 3600e3;
const MIN_TEL = 30;
const MIN_REL = 0.4;
const MIN_DIFF = 50;

// Recorded time in days for the rates of the recommendations: the recorded time, else the
// span, at least one minute.
export function recDays(R) {
  return Math.max(R.recMs || R.span || 0, 60e3) / DAY;
}

// Telegrams per recorded day of the whole bus in [from, to); null below 30 minutes of recording.
export const busRate = (R, from, to) => ratePerDay(R, null, from, to);

// Local midnight of the first telegram's day, then the next local midnights while before the last
// telegram. Steps by calendar day, so a daylight-saving change gives a 23 or 25 hour day.
export function dayStarts(R) {
  if (!R.n) return [];
  const first = new Date(R.T[0]);
  const last = R.T[R.n - 1];
  const out = [];
  for (let k = 0; ; k++) {
    const t = new Date(first.getFullYear(), first.getMonth(), first.getDate() + k).getTime();
    if (k > 0 && t >= last) break;
    out.push(t);
  }
  return out;
}

// The end of the day that starts at starts[k].
export function dayEnd(starts, k) {
  if (k + 1 < starts.length) return starts[k + 1];
  const d = new Date(starts[k]);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
}

const cache = new WeakMap();

// {changes, days}: the days with at least 2 hours of recording (`days` is their number) and the
// permanent changes found over them, largest absolute difference first. A change is
// {ga, at, before, after, rel}. Cached per statistics pass, so redrawing costs nothing.
export function detectChanges(R) {
  let res = cache.get(R.gaStat);
  if (!res) cache.set(R.gaStat, (res = computeChanges(R)));
  return res;
}

function computeChanges(R) {
  const starts = dayStarts(R);
  const from = [];
  const to = [];
  const rec = [];
  for (let k = 0; k < starts.length; k++) {
    const e = dayEnd(starts, k);
    const ms = recordedMs(R, starts[k], e);
    if (ms < MIN_DAY_REC) continue;
    from.push(starts[k]);
    to.push(e);
    rec.push(ms);
  }
  const D = from.length;
  if (D < 4) return { changes: [], days: D };

  const rate = new Float64Array(D);
  const pre = new Float64Array(D + 1); // prefix sums
  const preMin = new Float64Array(D + 1); // of days [0, k)
  const preMax = new Float64Array(D + 1);
  const sufMin = new Float64Array(D + 1); // of days [k, D)
  const sufMax = new Float64Array(D + 1);
  const T = R.T;
  const changes = [];
  for (const s of R.gaStat.values()) {
    if (s.n < MIN_TEL) continue;
    // one walk over the address's telegrams, counting them into the kept days
    const idx = s.idx;
    rate.fill(0);
    let d = 0;
    for (let j = 0; j < idx.length && d < D; j++) {
      const t = T[idx[j]];
      while (d < D && t >= to[d]) d++;
      if (d < D && t >= from[d]) rate[d]++;
    }
    for (let k = 0; k < D; k++) rate[k] = (rate[k] / rec[k]) * DAY;
    const best = bestSplit(rate, D, pre, preMin, preMax, sufMin, sufMax);
    if (!best) continue;
    const rel = best.before > 0 ? (best.after - best.before) / best.before : 1;
    changes.push({ ga: s.a, at: from[best.k], before: best.before, after: best.after, rel });
  }
  changes.sort((x, y) => Math.abs(y.after - y.before) - Math.abs(x.after - x.before));
  return { changes, days: D };
}

// The qualifying split k (2 <= k <= D-2) with the largest absolute difference of the means, the
// first on a tie: the two sides do not overlap, the change is at least 40 % and 50 per day.
function bestSplit(rate, D, pre, preMin, preMax, sufMin, sufMax) {
  pre[0] = 0;
  preMin[0] = Infinity;
  preMax[0] = -Infinity;
  for (let k = 0; k < D; k++) {
    pre[k + 1] = pre[k] + rate[k];
    preMin[k + 1] = Math.min(preMin[k], rate[k]);
    preMax[k + 1] = Math.max(preMax[k], rate[k]);
  }
  sufMin[D] = Infinity;
  sufMax[D] = -Infinity;
  for (let k = D - 1; k >= 0; k--) {
    sufMin[k] = Math.min(sufMin[k + 1], rate[k]);
    sufMax[k] = Math.max(sufMax[k + 1], rate[k]);
  }
  let best = null;
  let bestDiff = 0;
  for (let k = 2; k <= D - 2; k++) {
    const before = pre[k] / k;
    const after = (pre[D] - pre[k]) / (D - k);
    const diff = Math.abs(after - before);
    const apart = after < before ? sufMax[k] < preMin[k] : sufMin[k] > preMax[k];
    if (!apart || diff < MIN_DIFF) continue;
    const rel = before > 0 ? diff / before : 1;
    if (rel < MIN_REL) continue;
    if (diff > bestDiff) {
      bestDiff = diff;
      best = { k, before, after };
    }
  }
  return best;
}

// The end of the recording for rates "from … to the end".
export const recEnd = (R) => (R.n ? covEnd(R) + 1 : 0);
