// The statistics pass: one walk over the telegram rows that fills the per-address and per-sender
// records, the per-row change marks and the routing-counter tables. Addresses, senders, payloads
// and sender/address pairs are interned to small integers so that the walk touches typed arrays.
import { lineOf } from "../shell/format.js";

const PAIR_STRIDE = 2 ** 26; // pair key = sender id * stride + address id

// Cycle of one address from the times of its value telegrams.
export function cycleOf(times, k = times.length) {
  const res = { medIv: 0, fixed: 0, cyclic: false };
  if (k < 2) return res;
  const iv = new Float64Array(k - 1);
  for (let j = 1; j < k; j++) iv[j - 1] = times[j] - times[j - 1];
  const sorted = iv.slice().sort();
  const med = sorted[sorted.length >> 1];
  res.medIv = med;
  const m = iv.length;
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

function newGa(a, t) {
  return {
    a, n: 0, W: 0, R: 0, A: 0, first: t, last: t, lastVal: -1,
    senders: null, writers: null, idx: null, values: null, medIv: 0, fixed: 0, cyclic: false,
  };
}

// rows: telegram rows in ascending time; n: how many of them to take.
// obsFrom: hop counts before this time belong to another interface.
// modes: [{t, routing}] ascending: from t on rows were recorded in routing mode or not.
export function statsPass(rows, n, { obsFrom = 0, modes = [] } = {}) {
  const T = new Float64Array(n);
  const gid = new Int32Array(n);
  const sid = new Int32Array(n);
  const pid = new Int32Array(n); // payload id of a value telegram, -1 for a read request
  const pair = new Int32Array(n);
  const chg = new Uint8Array(n);
  const prev = new Int32Array(n);

  const gaIndex = new Map();
  const gaList = [];
  const gLastPid = [];
  const gChg = [];
  const gVals = [];
  const paIndex = new Map();
  const paList = [];
  const payIndex = new Map();
  const payKeys = [];
  for (let v = 0; v < 64; v++) payKeys.push("s" + v);
  const pairIndex = new Map();
  const pairS = [];
  const pairG = [];
  const pairN = [];
  const pairFirst = [];
  const pairFirstW = [];
  // hop counts per sender: 8 counters, the row of their first occurrence, totals with repetitions
  const sHop = [];

  let mode = 0;
  let routing = false;

  for (let i = 0; i < n; i++) {
    const r = rows[i];
    const t = r.t;
    T[i] = t;
    const d = r.d;
    let g = gaIndex.get(d);
    if (g === undefined) {
      g = gaList.length;
      gaIndex.set(d, g);
      gaList.push(newGa(d, t));
      gLastPid.push(-1);
      gChg.push(0);
      gVals.push(new Set());
    }
    gid[i] = g;
    const rec = gaList[g];
    rec.n++;
    rec.last = t;

    const sn = r.s;
    let s = paIndex.get(sn);
    if (s === undefined) {
      s = paList.length;
      paIndex.set(sn, s);
      paList.push({ pa: sn, n: 0, first: t, last: t, gas: null });
      sHop.push(null);
    }
    sid[i] = s;
    const prec = paList[s];
    prec.n++;
    prec.last = t;

    const pk = s * PAIR_STRIDE + g;
    let p = pairIndex.get(pk);
    if (p === undefined) {
      p = pairS.length;
      pairIndex.set(pk, p);
      pairS.push(s);
      pairG.push(g);
      pairN.push(0);
      pairFirst.push(i);
      pairFirstW.push(-1);
    }
    pair[i] = p;
    pairN[p]++;

    const a = r.a;
    if (a === "R") {
      rec.R++;
      pid[i] = -1;
      prev[i] = -1;
    } else {
      if (a === "W") {
        rec.W++;
        if (pairFirstW[p] < 0) pairFirstW[p] = i;
      } else rec.A++;
      const sm = r.sm;
      let k;
      if (sm != null) k = sm & 63;
      else {
        const raw = r.raw || "";
        k = payIndex.get(raw);
        if (k === undefined) {
          k = payKeys.length;
          payIndex.set(raw, k);
          payKeys.push(raw);
        }
      }
      pid[i] = k;
      prev[i] = rec.lastVal;
      rec.lastVal = i;
      if (gLastPid[g] !== k) {
        chg[i] = 1;
        gChg[g]++;
        gLastPid[g] = k;
        gVals[g].add(k);
      }
    }

    const hop = r.hop;
    if (hop != null && t >= obsFrom) {
      while (mode < modes.length && modes[mode].t <= t) routing = modes[mode++].routing;
      if (!routing && hop >= 0 && hop <= 7) {
        let h = sHop[s];
        if (!h) h = sHop[s] = { cnt: new Int32Array(8), firstAt: new Int32Array(8).fill(-1), n: 0, rep: 0, from: i, first: t, last: t };
        h.n++;
        h.last = t;
        if (r.rep) h.rep++;
        else {
          h.cnt[hop]++;
          if (h.firstAt[hop] < 0) h.firstAt[hop] = i;
        }
      }
    }
  }

  // index lists of every address in one shared buffer
  const G = gaList.length;
  const off = new Int32Array(G + 1);
  for (let g = 0; g < G; g++) off[g + 1] = off[g] + gaList[g].n;
  const idxBuf = new Int32Array(n);
  const fill = off.slice(0, G);
  for (let i = 0; i < n; i++) idxBuf[fill[gid[i]]++] = i;

  // senders per address and addresses per sender, in first-seen order of the pair
  for (const rec of gaList) {
    rec.senders = new Map();
    rec.writers = new Set();
  }
  for (const prec of paList) prec.gas = new Map();
  const P = pairS.length;
  for (let p = 0; p < P; p++) {
    gaList[pairG[p]].senders.set(paList[pairS[p]].pa, pairN[p]);
    paList[pairS[p]].gas.set(gaList[pairG[p]].a, pairN[p]);
  }
  const firstW = [];
  for (let p = 0; p < P; p++) if (pairFirstW[p] >= 0) firstW.push(p);
  firstW.sort((x, y) => pairFirstW[x] - pairFirstW[y]);
  for (const p of firstW) gaList[pairG[p]].writers.add(paList[pairS[p]].pa);

  // values, change counts and cycles
  let times = new Float64Array(16);
  for (let g = 0; g < G; g++) {
    const rec = gaList[g];
    rec.idx = idxBuf.subarray(off[g], off[g + 1]);
    rec.values = new Set();
    for (const k of gVals[g]) rec.values.add(payKeys[k]);
    if (gChg[g]) rec.chg = gChg[g];
    if (times.length < rec.idx.length) times = new Float64Array(rec.idx.length);
    let k = 0;
    for (const i of rec.idx) if (pid[i] >= 0) times[k++] = T[i];
    const c = cycleOf(times, k);
    rec.medIv = c.medIv;
    rec.fixed = c.fixed;
    rec.cyclic = c.cyclic;
  }

  // routing-counter tables; lines and hop counts in the order they first occurred
  const hopP = new Map();
  const hopSenders = [];
  for (let s = 0; s < paList.length; s++) if (sHop[s]) hopSenders.push(s);
  hopSenders.sort((x, y) => sHop[x].from - sHop[y].from);
  const lineAgg = new Map();
  for (const s of hopSenders) {
    const h = sHop[s];
    const m = orderedCounts(h.cnt, h.firstAt);
    if (m.size) hopP.set(paList[s].pa, m);
    const l = lineOf(paList[s].pa);
    let la = lineAgg.get(l);
    if (!la) lineAgg.set(l, (la = { cnt: new Int32Array(8), firstAt: new Int32Array(8).fill(-1), n: 0, rep: 0 }));
    la.n += h.n;
    la.rep += h.rep;
    for (let k = 0; k < 8; k++) {
      la.cnt[k] += h.cnt[k];
      if (h.firstAt[k] >= 0 && (la.firstAt[k] < 0 || h.firstAt[k] < la.firstAt[k])) la.firstAt[k] = h.firstAt[k];
    }
  }
  const hopL = new Map();
  const repL = new Map();
  for (const [l, la] of lineAgg) {
    const m = orderedCounts(la.cnt, la.firstAt);
    if (m.size) hopL.set(l, m);
    repL.set(l, { n: la.n, rep: la.rep });
  }
  // per sender: hop-bearing telegrams that are not repetitions, with first and last time
  const hopInfo = new Map();
  for (const s of hopSenders) {
    const h = sHop[s];
    hopInfo.set(paList[s].pa, { n: h.n - h.rep, first: h.first, last: h.last });
  }

  const gaStat = new Map();
  for (const rec of gaList) gaStat.set(rec.a, rec);
  const paStat = new Map();
  for (const prec of paList) paStat.set(prec.pa, prec);

  return {
    n, T, gid, sid, pid, pair, chg, prev, payKeys,
    gaList, gaStat, paList, paStat,
    pairS, pairG, pairN, pairFirst,
    hopL, hopP, repL, hopInfo,
  };
}

function orderedCounts(cnt, firstAt) {
  const ks = [];
  for (let k = 0; k < 8; k++) if (cnt[k] > 0) ks.push(k);
  ks.sort((x, y) => firstAt[x] - firstAt[y]);
  return new Map(ks.map((k) => [k, cnt[k]]));
}
