// The statistics pass: one walk over the telegram rows that fills the per-address and per-sender
// records, the per-row change marks and the routing-counter tables. Addresses, senders, payloads
// and sender/address pairs are interned to small integers so that the walk touches typed arrays.
import { lineOf } from "../shell/format.js";

// Cycle of one address from the times of its value telegrams (the first k of `times`).
// scratch: a buffer for the intervals, reused between addresses.
export function cycleOf(times, k = times.length, scratch = null) {
  const res = { medIv: 0, fixed: 0, cyclic: false };
  if (k < 2) return res;
  const m = k - 1;
  const iv = scratch && scratch.length >= m ? scratch.subarray(0, m) : new Float64Array(m);
  for (let j = 1; j < k; j++) iv[j - 1] = times[j] - times[j - 1];
  iv.sort(); // the checks below do not depend on the order
  const med = iv[m >> 1];
  res.medIv = med;
  if (m < 5 || med < 5000) return res;
  const tol = Math.max(0.1 * med, 1500);
  let within = 0;
  let sum = 0;
  for (let j = 0; j < m; j++) {
    if (Math.abs(iv[j] - med) <= tol) within++;
    sum += iv[j];
  }
  if (within >= 0.75 * m) res.fixed = med;
  if (res.fixed) res.cyclic = true;
  else if (m >= 6) {
    const mean = sum / m;
    let sq = 0;
    for (let j = 0; j < m; j++) sq += (iv[j] - mean) ** 2;
    res.cyclic = Math.sqrt(sq / m) / mean < 0.6;
  }
  return res;
}

// Rows per step of the passes over the recording: a step takes a few milliseconds, so a caller
// that yields between steps keeps the page responsive.
export const CHUNK = 8192;

// Interning: every row's address, sender and payload as small integers, its time in T.
// `done` rows are interned; the arrays hold room for more.
const COLUMNS = ["T", "gid", "sid", "pid", "typ", "hop"];

function internTables(n) {
  const payKeys = [];
  for (let v = 0; v < 64; v++) payKeys.push("s" + v);
  return {
    done: 0,
    T: new Float64Array(n),
    gid: new Int32Array(n),
    sid: new Int32Array(n),
    pid: new Int32Array(n), // payload id of a value telegram, -1 for a read request
    typ: new Uint8Array(n), // 0 write, 1 read request, 2 response
    hop: new Int8Array(n), // routing counter, -1 when none; +8 when marked repeated
    gaIndex: new Map(),
    gaNames: [],
    paIndex: new Map(),
    paNames: [],
    payIndex: new Map(),
    payKeys,
  };
}

// Room for n rows; the interned ones are copied.
function grown(I, n) {
  if (I.T.length >= n) return I;
  const cap = Math.max(n, Math.ceil(I.T.length * 1.25));
  const J = { ...I };
  for (const k of COLUMNS) {
    J[k] = new I[k].constructor(cap);
    J[k].set(I[k].subarray(0, I.done));
  }
  return J;
}

function internRows(I, rows, from, to) {
  const { T, gid, sid, pid, typ, hop, gaIndex, gaNames, paIndex, paNames, payIndex, payKeys } = I;
  for (let i = from; i < to; i++) {
    const r = rows[i];
    T[i] = r.t;
    const d = r.d;
    let g = gaIndex.get(d);
    if (g === undefined) {
      g = gaNames.length;
      gaIndex.set(d, g);
      gaNames.push(d);
    }
    gid[i] = g;
    const sn = r.s;
    let s = paIndex.get(sn);
    if (s === undefined) {
      s = paNames.length;
      paIndex.set(sn, s);
      paNames.push(sn);
    }
    sid[i] = s;
    const a = r.a;
    if (a === "R") {
      typ[i] = 1;
      pid[i] = -1;
    } else {
      typ[i] = a === "W" ? 0 : 2;
      const sm = r.sm;
      if (sm != null) pid[i] = sm & 63;
      else {
        const raw = r.raw || "";
        let k = payIndex.get(raw);
        if (k === undefined) {
          k = payKeys.length;
          payIndex.set(raw, k);
          payKeys.push(raw);
        }
        pid[i] = k;
      }
    }
    const h = r.hop;
    hop[i] = h != null && h >= 0 && h <= 7 ? (r.rep ? h + 8 : h) : -1;
  }
}

// Counters of the statistics walk, per address, sender, address/sender pair and row.
function walkTables(n, G, S) {
  return {
    chg: new Uint8Array(n),
    prev: new Int32Array(n),
    pair: new Int32Array(n),
    gN: new Int32Array(G),
    gTyp: new Int32Array(G * 3),
    gFirst: new Float64Array(G),
    gLast: new Float64Array(G),
    gLastVal: new Int32Array(G).fill(-1),
    gLastPid: new Int32Array(G).fill(-1),
    gChg: new Int32Array(G),
    gVals: Array.from({ length: G }, () => []),
    gLastS: new Int32Array(G).fill(-1), // last sender and its pair, to skip the map lookup
    gLastP: new Int32Array(G),
    gPairs: Array.from({ length: G }, () => new Map()),
    sN: new Int32Array(S),
    sFirst: new Float64Array(S),
    sLast: new Float64Array(S),
    pairS: [],
    pairG: [],
    pairN: [],
    pairFirst: [],
    pairFirstW: [],
    // hop counts per sender: 8 counters and the row of their first occurrence
    hCnt: new Int32Array(S * 8),
    hAt: new Int32Array(S * 8).fill(-1),
    hN: new Int32Array(S),
    hRep: new Int32Array(S),
    hFrom: new Int32Array(S).fill(-1),
    hFirst: new Float64Array(S),
    hLast: new Float64Array(S),
    mode: 0,
    routing: false,
  };
}

function walkRows(I, W, from, to, obsFrom, modes) {
  const { T, gid, sid, pid, typ, hop } = I;
  const { chg, prev, pair, gN, gTyp, gFirst, gLast, gLastVal, gLastPid, gChg, gVals, gLastS, gLastP, gPairs } = W;
  const { sN, sFirst, sLast, pairS, pairG, pairN, pairFirst, pairFirstW } = W;
  const { hCnt, hAt, hN, hRep, hFrom, hFirst, hLast } = W;
  let mode = W.mode;
  let routing = W.routing;
  for (let i = from; i < to; i++) {
    const g = gid[i];
    const s = sid[i];
    const t = T[i];
    if (gN[g]++ === 0) gFirst[g] = t;
    gLast[g] = t;
    if (sN[s]++ === 0) sFirst[s] = t;
    sLast[s] = t;
    const ty = typ[i];
    gTyp[g * 3 + ty]++;

    let p;
    if (gLastS[g] === s) p = gLastP[g];
    else {
      const gp = gPairs[g];
      p = gp.get(s);
      if (p === undefined) {
        p = pairS.length;
        gp.set(s, p);
        pairS.push(s);
        pairG.push(g);
        pairN.push(0);
        pairFirst.push(i);
        pairFirstW.push(-1);
      }
      gLastS[g] = s;
      gLastP[g] = p;
    }
    pair[i] = p;
    pairN[p]++;

    if (ty === 1) prev[i] = -1;
    else {
      if (ty === 0 && pairFirstW[p] < 0) pairFirstW[p] = i;
      const k = pid[i];
      prev[i] = gLastVal[g];
      gLastVal[g] = i;
      if (gLastPid[g] !== k) {
        chg[i] = 1;
        gChg[g]++;
        gLastPid[g] = k;
        gVals[g].push(k);
      }
    }

    const h = hop[i];
    if (h >= 0 && t >= obsFrom) {
      while (mode < modes.length && modes[mode].t <= t) routing = modes[mode++].routing;
      if (!routing) {
        if (hFrom[s] < 0) {
          hFrom[s] = i;
          hFirst[s] = t;
        }
        hN[s]++;
        hLast[s] = t;
        if (h >= 8) hRep[s]++;
        else {
          hCnt[s * 8 + h]++;
          if (hAt[s * 8 + h] < 0) hAt[s * 8 + h] = i;
        }
      }
    }
  }
  W.mode = mode;
  W.routing = routing;
}

// The statistics pass in steps (a generator; yields between steps, returns the result).
// rows: telegram rows in ascending time; n: how many of them to take.
// obsFrom: hop counts before this time belong to another interface.
// modes: [{t, routing}] ascending: from t on rows were recorded in routing mode or not.
// cache: an object the caller keeps between runs over one row list that only grows: the rows
// interned by an earlier run are taken from it (the row list itself is the check).
export function* statsSteps(rows, n, { obsFrom = 0, modes = [], cache = null } = {}) {
  let I = cache && cache.rows === rows && cache.I && cache.I.done <= n ? grown(cache.I, n) : internTables(n);
  if (cache) {
    cache.rows = rows;
    cache.I = I;
  }
  while (I.done < n) {
    const to = Math.min(n, I.done + CHUNK);
    internRows(I, rows, I.done, to);
    I.done = to;
    yield "intern";
  }
  const T = I.T.subarray(0, n);
  const gid = I.gid.subarray(0, n);
  const sid = I.sid.subarray(0, n);
  const pid = I.pid.subarray(0, n);
  const typ = I.typ.subarray(0, n);
  const { gaNames, paNames, payKeys } = I;
  const G = gaNames.length;
  const S = paNames.length;
  const W = walkTables(n, G, S);
  for (let i = 0; i < n; i += CHUNK) {
    walkRows(I, W, i, Math.min(n, i + CHUNK), obsFrom, modes);
    yield "walk";
  }
  const { chg, prev, pair, pairS, pairG, pairN, pairFirst, hCnt, hAt, hN, hRep, hFrom, hFirst, hLast } = W;

  // (the loops live in plain functions: a generator's own loops are not optimised)
  const gaList = gaRecords(W, gaNames, G);
  const paList = paRecords(W, paNames, S);

  // index lists of every address in one shared buffer
  const off = new Int32Array(G + 1);
  for (let g = 0; g < G; g++) off[g + 1] = off[g] + gaList[g].n;
  const idxBuf = new Int32Array(n);
  const fill = off.slice(0, G);
  for (let i = 0; i < n; i += CHUNK) {
    indexRows(idxBuf, fill, gid, i, Math.min(n, i + CHUNK));
    yield "index";
  }
  pairRecords(W, gaList, paList);

  // values, change counts and cycles
  const V = { gaList, off, idxBuf, gVals: W.gVals, gChg: W.gChg, payKeys, pid, T, times: new Float64Array(16), scratch: new Float64Array(16) };
  for (let g = 0; g < G;) {
    g = valuesAndCycles(V, g);
    yield "cycles";
  }

  // routing-counter tables; lines and hop counts in the order they first occurred
  const hopSenders = [];
  for (let s = 0; s < S; s++) if (hFrom[s] >= 0) hopSenders.push(s);
  hopSenders.sort((x, y) => hFrom[x] - hFrom[y]);
  const hopInfo = new Map();
  const lineAgg = new Map();
  const firstOf = (at) => {
    let m = -1;
    for (let k = 0; k < 8; k++) if (at[k] >= 0 && (m < 0 || at[k] < m)) m = at[k];
    return m;
  };
  const byFirst = []; // [first non-repeated row, name, counts]
  for (const s of hopSenders) {
    const cnt = hCnt.subarray(s * 8, s * 8 + 8);
    const at = hAt.subarray(s * 8, s * 8 + 8);
    const m = orderedCounts(cnt, at);
    if (m.size) byFirst.push([firstOf(at), paNames[s], m]);
    hopInfo.set(paNames[s], { n: hN[s] - hRep[s], first: hFirst[s], last: hLast[s] });
    const l = lineOf(paNames[s]);
    let la = lineAgg.get(l);
    if (!la) lineAgg.set(l, (la = { cnt: new Int32Array(8), at: new Int32Array(8).fill(-1), n: 0, rep: 0 }));
    la.n += hN[s];
    la.rep += hRep[s];
    for (let k = 0; k < 8; k++) {
      la.cnt[k] += cnt[k];
      if (at[k] >= 0 && (la.at[k] < 0 || at[k] < la.at[k])) la.at[k] = at[k];
    }
  }
  const hopP = new Map(byFirst.sort((x, y) => x[0] - y[0]).map(([, pa, m]) => [pa, m]));
  const lines = [];
  const repL = new Map();
  for (const [l, la] of lineAgg) {
    const m = orderedCounts(la.cnt, la.at);
    if (m.size) lines.push([firstOf(la.at), l, m]);
    repL.set(l, { n: la.n, rep: la.rep });
  }
  const hopL = new Map(lines.sort((x, y) => x[0] - y[0]).map(([, l, m]) => [l, m]));

  const gaStat = new Map();
  for (const rec of gaList) gaStat.set(rec.a, rec);
  const paStat = new Map();
  for (const prec of paList) paStat.set(prec.pa, prec);

  return {
    n, T, gid, sid, pid, typ, pair, chg, prev, payKeys,
    gaList, gaStat, paList, paStat,
    pairS, pairG, pairN, pairFirst,
    hopL, hopP, repL, hopInfo,
  };
}

function gaRecords(W, gaNames, G) {
  const { gN, gTyp, gFirst, gLast, gLastVal } = W;
  const gaList = [];
  for (let g = 0; g < G; g++) {
    gaList.push({
      a: gaNames[g], n: gN[g], W: gTyp[g * 3], R: gTyp[g * 3 + 1], A: gTyp[g * 3 + 2], first: gFirst[g], last: gLast[g],
      lastVal: gLastVal[g], senders: new Map(), writers: new Set(), idx: null, values: null, medIv: 0, fixed: 0, cyclic: false,
    });
  }
  return gaList;
}

function paRecords(W, paNames, S) {
  const { sN, sFirst, sLast } = W;
  const paList = [];
  for (let s = 0; s < S; s++) paList.push({ pa: paNames[s], n: sN[s], first: sFirst[s], last: sLast[s], gas: new Map() });
  return paList;
}

function indexRows(idxBuf, fill, gid, from, to) {
  for (let i = from; i < to; i++) idxBuf[fill[gid[i]]++] = i;
}

// Senders per address and addresses per sender, in first-seen order of the pair; the writers of
// every address in the order of their first write.
function pairRecords(W, gaList, paList) {
  const { pairS, pairG, pairN, pairFirstW } = W;
  const P = pairS.length;
  for (let p = 0; p < P; p++) {
    gaList[pairG[p]].senders.set(paList[pairS[p]].pa, pairN[p]);
    paList[pairS[p]].gas.set(gaList[pairG[p]].a, pairN[p]);
  }
  const firstW = [];
  for (let p = 0; p < P; p++) if (pairFirstW[p] >= 0) firstW.push(p);
  firstW.sort((x, y) => pairFirstW[x] - pairFirstW[y]);
  for (const p of firstW) gaList[pairG[p]].writers.add(paList[pairS[p]].pa);
}

// Index list, values, change count and cycle of the addresses from g on, until about CHUNK rows
// are done; returns the next address.
function valuesAndCycles(V, g) {
  const { gaList, off, idxBuf, gVals, gChg, payKeys, pid, T } = V;
  const G = gaList.length;
  let done = 0;
  for (; g < G && done < CHUNK; g++) {
    const rec = gaList[g];
    const idx = idxBuf.subarray(off[g], off[g + 1]);
    rec.idx = idx;
    const vals = gVals[g];
    const values = new Set();
    for (let j = 0; j < vals.length; j++) values.add(payKeys[vals[j]]);
    rec.values = values;
    gVals[g] = null;
    if (gChg[g]) rec.chg = gChg[g];
    if (V.times.length < idx.length) {
      V.times = new Float64Array(idx.length);
      V.scratch = new Float64Array(idx.length);
    }
    const times = V.times;
    let k = 0;
    for (let j = 0; j < idx.length; j++) {
      const i = idx[j];
      if (pid[i] >= 0) times[k++] = T[i];
    }
    const c = cycleOf(times, k, V.scratch);
    rec.medIv = c.medIv;
    rec.fixed = c.fixed;
    rec.cyclic = c.cyclic;
    done += idx.length;
  }
  return g;
}

function orderedCounts(cnt, firstAt) {
  const ks = [];
  for (let k = 0; k < 8; k++) if (cnt[k] > 0) ks.push(k);
  ks.sort((x, y) => firstAt[x] - firstAt[y]);
  return new Map(ks.map((k) => [k, cnt[k]]));
}
