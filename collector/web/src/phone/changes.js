// Value changes and ticker matches over the recording, for the phone views. Pure: the rows, the
// analysis result and the time are arguments.
//
// Rows up to R.n carry their change flag in the analysis result; rows appended since (the live
// tail) are judged by a tracker that remembers the last value of each address, starting from the
// last analysed value. A walk never looks at more than WALK_MAX rows.

export const WINDOW_MS = 300_000;
export const CHANGES_MAX = 12;
export const TICK_MAX = 150;
export const WALK_MAX = 200_000;

const READ = 1;

// The value of a row as the analysis compares it: the 6-bit short value or the payload.
export const valueKey = (r) => (r.sm != null ? `s${r.sm & 63}` : r.raw || '');

const analysedN = (R, tel) => (R && R.n <= tel.length ? R.n : 0);

// Change flags of the rows after the analysed ones. One tracker per view; it starts anew when the
// rows or the result are replaced.
export function makeTracker() {
  let st = null;
  return function changedAt(tel, R, i) {
    const from = analysedN(R, tel);
    if (i < from) return R.chg[i] === 1;
    if (!st || st.tel !== tel || st.R !== R || st.from !== from) st = { tel, R, from, last: new Map(), chg: [] };
    while (st.from + st.chg.length <= i) {
      const r = tel[st.from + st.chg.length];
      if (r.a === 'R') {
        st.chg.push(0);
        continue;
      }
      const key = valueKey(r);
      let before = st.last.get(r.d);
      if (before === undefined) {
        const k = R?.gaStat?.get(r.d)?.lastVal ?? -1;
        before = k >= 0 && k < from ? valueKey(tel[k]) : null;
      }
      st.chg.push(before !== key ? 1 : 0);
      st.last.set(r.d, key);
    }
    return st.chg[i - from] === 1;
  };
}

// The latest value change per address within the window before the newest telegram (or now
// without telegrams), newest first: at most `max` row indexes.
export function recentChanges(tel, R, changedAt, { now = Date.now(), windowMs = WINDOW_MS, max = CHANGES_MAX } = {}) {
  const n = tel.length;
  const since = (n ? tel[n - 1].t : now) - windowMs;
  const out = [];
  const seen = new Set();
  for (let i = n - 1, k = 0; i >= 0 && k < WALK_MAX && out.length < max; i--, k++) {
    const r = tel[i];
    if (r.t < since) break;
    if (r.a === 'R' || seen.has(r.d) || !changedAt(tel, R, i)) continue;
    seen.add(r.d);
    out.push(i);
  }
  return out;
}

// Does a ticker token cover the row? "ga": the address itself or every address below it
// ("1" covers 1/2/3, not 12/2/3); "pa": the sender.
export function tokenCovers(tok, r) {
  if (!tok) return true;
  if (tok.k === 'ga') return r.d === tok.v || r.d.startsWith(`${tok.v}/`);
  if (tok.k === 'pa') return r.s === tok.v;
  return false;
}

// The analysed rows of one sender, in order; made once per result and sender.
const bySender = new WeakMap();
function senderRows(R, pa) {
  let m = bySender.get(R);
  if (!m) bySender.set(R, (m = new Map()));
  let idx = m.get(pa);
  if (!idx) {
    const p = R.paList.findIndex((s) => s.pa === pa);
    idx = new Int32Array(p < 0 ? 0 : R.paList[p].n);
    for (let i = 0, k = 0; p >= 0 && i < R.n; i++) if (R.sid[i] === p) idx[k++] = i;
    m.set(pa, idx);
  }
  return idx;
}

// The newest matching analysed rows (at most max), newest first. A token reads the index lists
// (the result's per address, one made per sender), merged newest first, so a rare token costs
// what it finds, not the length of the recording; without a token one walk over the typed
// columns, bounded by WALK_MAX.
function analysedMatches(R, n, tok, onlyChanges, max) {
  const out = [];
  if (!n) return out;
  const keep = (i) => !onlyChanges || (R.typ[i] !== READ && R.chg[i] === 1);
  if (tok) {
    const lists = [];
    if (tok.k === 'ga') R.gaList.forEach((s) => { if (s.idx && tokenCovers(tok, { d: s.a })) lists.push({ idx: s.idx }); });
    else if (tok.k === 'pa') lists.push({ idx: senderRows(R, tok.v) });
    for (const l of lists) l.at = l.idx.length - 1;
    for (let steps = 0; out.length < max && steps < WALK_MAX; steps++) {
      let best = null;
      for (const l of lists) if (l.at >= 0 && (!best || l.idx[l.at] > best.idx[best.at])) best = l;
      if (!best) break;
      const i = best.idx[best.at--];
      if (i < n && keep(i)) out.push(i);
    }
    return out;
  }
  for (let i = n - 1, k = 0; i >= 0 && k < WALK_MAX && out.length < max; i--, k++) if (keep(i)) out.push(i);
  return out;
}

// The rows the ticker shows: the newest matching telegrams, at most max, newest first.
// tick: {tok, changes}.
export function tickRows(tel, R, changedAt, tick, max = TICK_MAX) {
  const { tok = null, changes = false } = tick ?? {};
  const from = analysedN(R, tel);
  const out = [];
  for (let i = tel.length - 1, k = 0; i >= from && k < WALK_MAX && out.length < max; i--, k++) {
    const r = tel[i];
    if (!tokenCovers(tok, r)) continue;
    if (changes && (r.a === 'R' || !changedAt(tel, R, i))) continue;
    out.push(i);
  }
  if (out.length < max && from) out.push(...analysedMatches(R, from, tok, changes, max - out.length));
  return out;
}
