// Deviations of the recorded traffic from the ETS project, in thirteen categories.
import { t } from "../shell/t.js";
import { fAge, lineOf } from "../shell/format.js";
import { CAT, RANGE } from "./cats.js";
import { altDecodes, idealResponder, sizeInfo } from "./evidence.js";
import { expectedHop } from "./topology.js";
import { CHUNK } from "./stats.js";

const DAY = 864e5;
const PLACEHOLDER = /dummy|platzhalter/i;

// Second pass over the value telegrams of project addresses, in steps (a generator; yields between
// steps, returns the result): length mismatches, implausible values, unlinked senders and
// responders. Depends on rows, project and types only, so a change of the observation point or a
// coupler setting reuses it.
export function* valueCheckSteps(st, rows, project, types, codec) {
  const gas = (project && project.gas) || {};
  const devices = (project && project.devices) || {};
  const G = st.gaList.length;
  const P = st.pairS.length;
  const inProj = new Uint8Array(G);
  const slot = new Int32Array(G).fill(-1); // index of the address's type among the distinct types
  const slotType = [];
  const slotRange = [];
  const slotIds = new Map();
  for (let g = 0; g < G; g++) {
    const a = st.gaList[g].a;
    if (!Object.hasOwn(gas, a)) continue;
    inProj[g] = 1;
    const ty = types.get(a);
    if (!ty) continue;
    let k = slotIds.get(ty.id);
    if (k === undefined) {
      k = slotType.length;
      slotIds.set(ty.id, k);
      slotType.push(ty);
      slotRange.push(RANGE[ty.id] || null);
    }
    slot[g] = k;
  }
  // Whether a payload fits its type depends on its length alone; its value matters only where a
  // plausible range is known. So a type without a range is decoded once per payload length
  // (key: 0 for a short value, 1 + bytes for a payload), a type with one once per payload.
  const shape = shapes(st.payKeys);
  const C = {
    st, rows, gas, devices, codec, inProj, slot, slotType, slotRange, shape,
    memo: slotType.map(() => new Map()), // per type: decode result by payload id or length
    // linked state per pair: 0 not yet known, 1 linked or not a plain project device, 2 unlinked
    link: new Uint8Array(P),
    pv: new Int32Array(P), // value telegrams of the pair on a typed project address
    pm: new Int32Array(P), // of them with a length mismatch
    pmFirst: new Float64Array(P),
    pmLast: new Float64Array(P),
    pmIdx: new Int32Array(P).fill(-1),
    pu: new Int32Array(P), // value telegrams of an unlinked pair
    puFirst: new Float64Array(P),
    puLast: new Float64Array(P),
    puIdx: new Int32Array(P).fill(-1),
    prIdx: new Int32Array(P).fill(-1), // first response of the pair
    range: new Map(), // address id -> {count, first, last, pa, idx, val}
    resp: new Map(), // address id -> {count, first, last}
  };
  yield "checks";
  for (let i = 0; i < st.n; i += CHUNK) {
    checkRows(C, i, Math.min(st.n, i + CHUNK));
    yield "checks";
  }
  const { pv, pm, pmFirst, pmLast, pmIdx, pu, puFirst, puLast, puIdx, prIdx, range, resp } = C;
  return { pv, pm, pmFirst, pmLast, pmIdx, pu, puFirst, puLast, puIdx, prIdx, range, resp };
}

function shapes(payKeys) {
  const shape = new Int32Array(payKeys.length);
  for (let k = 64; k < payKeys.length; k++) shape[k] = 1 + (payKeys[k].length >> 1);
  return shape;
}

function checkRows(C, from, to) {
  const { st, rows, gas, devices, codec, inProj, slot, slotType, slotRange, shape, memo, link } = C;
  const { pv, pm, pmFirst, pmLast, pmIdx, pu, puFirst, puLast, puIdx, prIdx, range, resp } = C;
  const { pid, gid, pair, T, typ } = st;
  for (let i = from; i < to; i++) {
    const k = pid[i];
    if (k < 0) continue;
    const g = gid[i];
    if (!inProj[g]) continue;
    const p = pair[i];
    const ts = T[i];
    const sl = slot[g];
    if (sl >= 0) {
      pv[p]++;
      const lim = slotRange[sl];
      const key = lim ? k : -1 - shape[k];
      let r = memo[sl].get(key);
      if (r === undefined) {
        try {
          r = codec.decode(slotType[sl], rows[i]);
        } catch {
          r = { mismatch: true, num: null };
        }
        memo[sl].set(key, r);
      }
      if (r.mismatch) {
        if (pm[p]++ === 0) {
          pmFirst[p] = ts;
          pmIdx[p] = i;
        }
        pmLast[p] = ts;
      } else if (r.num != null && lim) {
        if (r.num < lim[0] || r.num > lim[1]) {
          const e = range.get(g);
          if (e) {
            e.count++;
            e.last = ts;
          } else range.set(g, { count: 1, first: ts, last: ts, pa: st.paList[st.pairS[p]].pa, idx: i, val: r.text });
        }
      }
    }
    let l = link[p];
    if (l === 0) {
      const pa = st.paList[st.pairS[p]].pa;
      const d = devices[pa];
      const links = gas[st.gaList[g].a].links || [];
      l = link[p] = d && !d.tunnelOf && !links.includes(pa) ? 2 : 1;
    }
    if (l === 2) {
      if (pu[p]++ === 0) {
        puFirst[p] = ts;
        puIdx[p] = i;
      }
      puLast[p] = ts;
    }
    if (typ[i] === 2) {
      if (prIdx[p] < 0) prIdx[p] = i;
      const e = resp.get(g);
      if (e) {
        e.count++;
        e.last = ts;
      } else resp.set(g, { count: 1, first: ts, last: ts });
    }
  }
}

function push(out, cat, subject, fields) {
  out.push({ cat, key: `${cat}:${subject}`, grade: CAT[cat].grade, ...fields });
}

const byFirst = (arr, idx) => arr.filter((p) => idx[p] >= 0).sort((x, y) => idx[x] - idx[y]);

// Evidence of every category except the routing counters, per analysis (keyed by its value
// checks, which a redo of the deviations shares) and project: a change of the observation point
// or a coupler setting only redoes the routing step.
const evidenceCache = new WeakMap();

function cachedEvidence(R, ctx) {
  const hit = evidenceCache.get(R.checks);
  return hit && hit.project === ctx.project && hit.rows === ctx.rows ? hit : null;
}

function keepEvidence(R, ctx, ev) {
  const got = { project: ctx.project, rows: ctx.rows, ...ev };
  if (R.checks) evidenceCache.set(R.checks, got);
  return got;
}

// The sorted deviation list and the pending "never" state.
// R: the analysis result (statistics, value checks, types, monitor line);
// ctx: {project, notes, rows, codec}.
export function computeDeviations(R, ctx) {
  const steps = deviationSteps(R, ctx);
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

// The same in steps (a generator; yields between the categories, returns the result).
export function* deviationSteps(R, ctx) {
  return routingStep(R, ctx, yield* evidenceSteps(R, ctx));
}

// Evidence of every category but the routing counters, in steps (cached per analysis and project).
export function* evidenceSteps(R, ctx) {
  return cachedEvidence(R, ctx) || keepEvidence(R, ctx, yield* evidenceParts(R, ctx));
}

// The routing counters against the monitor line of R, and the sorted list.
export function routingStep(R, ctx, ev) {
  const out = ev.list.slice();
  hopDeviations(R, ctx, out);
  const ord = (d) => CAT[d.cat].order;
  out.sort((x, y) => ord(x) - ord(y) || (y.count || 0) - (x.count || 0));
  return { devs: out, neverPending: ev.neverPending };
}

function* evidenceParts(R, ctx) {
  const { project, codec, rows } = ctx;
  const gas = (project && project.gas) || {};
  const devices = (project && project.devices) || {};
  const ets = Object.keys(gas).length > 0;
  const out = [];
  const lastT = R.n ? R.T[R.n - 1] : 0;
  const firstT = R.n ? R.T[0] : 0;

  // 1. per address
  for (const s of R.gaList) {
    const inP = Object.hasOwn(gas, s.a);
    if (!inP && ets) {
      push(out, "ga-unknown", s.a, { ga: s.a, count: s.n, first: s.first, last: s.last, pas: [...s.senders.keys()] });
      continue;
    }
    if (inP && !R.types.get(s.a) && s.W + s.A > 0) {
      push(out, "no-dpt", s.a, { ga: s.a, count: s.W + s.A, first: s.first, last: s.last });
    }
    if (s.cyclic && s.medIv && s.n >= 8 && lastT - s.last > Math.max(15 * s.medIv, 2 * 3600e3)) {
      push(out, "silent", s.a, {
        ga: s.a, count: s.n, first: s.first, last: s.last,
        info: t("übliches Intervall {med}, still seit {age}", { med: fAge(s.medIv), age: fAge(lastT - s.last) }),
      });
    }
    if (s.writers.size >= 3) {
      push(out, "multi-writer", s.a, { ga: s.a, count: s.W, first: s.first, last: s.last, pas: [...s.writers] });
    }
  }

  yield "deviations";

  // 2. senders outside the project
  if (ets) {
    for (const p of R.paList) {
      if (Object.hasOwn(devices, p.pa)) continue;
      push(out, "pa-unknown", p.pa, { pa: p.pa, count: p.n, first: p.first, last: p.last, gas: [...p.gas.keys()] });
    }
  }

  // 3. address swap: an unknown sender sends what a silent project device should send
  if (ets) addressSwaps(R, project, rows, out);

  yield "deviations";

  // 4. value checks
  const C = R.checks;
  const P = R.pairS.length;
  const all = Array.from({ length: P }, (_, p) => p);
  const paOf = (p) => R.paList[R.pairS[p]].pa;
  const gaOf = (p) => R.gaList[R.pairG[p]].a;
  for (const p of byFirst(all, C.puIdx)) {
    const pa = paOf(p);
    const ga = gaOf(p);
    const d = devices[pa];
    const fields = { ga, pa, count: C.pu[p], first: C.puFirst[p], last: C.puLast[p], idx: C.puIdx[p] };
    const ph = !(d.links && d.links.length) || PLACEHOLDER.test(d.product || "") || PLACEHOLDER.test(d.productRef || "");
    if (ph) push(out, "unlinked-ph", `${ga}|${pa}`, { ...fields, info: t("ETS-Gerät „{product}“ ohne gepflegte Verknüpfungen", { product: d.product || "?" }) });
    else push(out, "unlinked", `${ga}|${pa}`, fields);
  }
  const mis = byFirst(all, C.pmIdx);
  if (mis.length) {
    // telegrams of the right length per address, and their senders
    const okN = new Map();
    const okS = new Map();
    for (let p = 0; p < P; p++) {
      const ok = C.pv[p] - C.pm[p];
      if (ok <= 0) continue;
      const g = R.pairG[p];
      okN.set(g, (okN.get(g) || 0) + ok);
      if (!okS.has(g)) okS.set(g, []);
      okS.get(g).push(paOf(p));
    }
    for (const p of mis) {
      const ga = gaOf(p);
      const pa = paOf(p);
      const row = rows[C.pmIdx[p]];
      const ty = R.types.get(ga);
      const g = R.pairG[p];
      push(out, "size", `${ga}|${pa}`, {
        ga, pa, count: C.pm[p], first: C.pmFirst[p], last: C.pmLast[p], idx: C.pmIdx[p],
        info: sizeInfo({
          type: ty.id, expected: codec.DPT_SIZE[ty.main], sender: pa,
          received: row.sm != null ? 0 : codec.hexBytes(row.raw || "").length, raw: codec.rawText(row),
          alts: altDecodes(row, codec), okN: okN.get(g) || 0, okSenders: okS.get(g) || [],
        }),
      });
    }
  }
  for (const [g, e] of C.range) {
    const ga = R.gaList[g].a;
    push(out, "range", ga, { ga, pa: e.pa, count: e.count, first: e.first, last: e.last, idx: e.idx, val: e.val,
      info: t("Wert {val} (DPT {type})", { val: e.val, type: R.types.get(ga).id }) });
  }
  if (C.resp.size) {
    const responders = new Map();
    for (const p of byFirst(all, C.prIdx)) {
      const g = R.pairG[p];
      if (!responders.has(g)) responders.set(g, []);
      responders.get(g).push(paOf(p));
    }
    for (const [g, e] of C.resp) {
      const pas = responders.get(g);
      if (pas.length < 2) continue;
      const s = R.gaList[g];
      const ir = idealResponder(s.a, pas, project, s.writers);
      push(out, "multi-resp", s.a, { ga: s.a, count: e.count, first: e.first, last: e.last, pas, ...ir });
    }
  }

  yield "deviations";

  // 5. project addresses without any telegram
  let neverPending = null;
  if (R.n) {
    const list = Object.keys(gas).filter((a) => !R.gaStat.has(a));
    const span = lastT - firstT;
    if (list.length && span >= 7 * DAY) {
      push(out, "never", "all", { list, count: list.length, first: firstT, last: lastT, info: t("Zeitraum {span}", { span: fAge(span) }) });
    } else if (list.length) neverPending = { count: list.length, span };
  }
  return { list: out, neverPending };
}

function addressSwaps(R, project, rows, out) {
  const devices = project.devices || {};
  // address -> project devices that send it and never sent anything themselves, in project order
  const order = new Map();
  const bySendGa = new Map();
  let k = 0;
  for (const [pa, d] of Object.entries(devices)) {
    order.set(pa, k++);
    if (R.paStat.has(pa)) continue;
    for (const l of d.links || []) {
      if (!l.send) continue;
      if (!bySendGa.has(l.ga)) bySendGa.set(l.ga, new Set());
      bySendGa.get(l.ga).add(pa);
    }
  }
  if (!bySendGa.size) return;
  const gas = project.gas || {};
  // candidates per unknown sender: project addresses whose first telegram from it is no read request
  const cands = new Map();
  for (let q = 0; q < R.pairS.length; q++) {
    const pa = R.paList[R.pairS[q]].pa;
    const ga = R.gaList[R.pairG[q]].a;
    if (Object.hasOwn(devices, pa) || !Object.hasOwn(gas, ga) || rows[R.pairFirst[q]].a === "R") continue;
    if (!cands.has(pa)) cands.set(pa, []);
    cands.get(pa).push(ga);
  }
  for (const p of R.paList) {
    const cand = cands.get(p.pa);
    if (!cand || cand.length < 2) continue;
    const hits = new Map();
    for (const ga of cand) for (const pa of bySendGa.get(ga) || []) hits.set(pa, (hits.get(pa) || 0) + 1);
    let best = null;
    let bestN = 0;
    for (const [pa, n] of hits) {
      if (n > bestN || (n === bestN && best !== null && order.get(pa) < order.get(best))) {
        best = pa;
        bestN = n;
      }
    }
    if (!best || bestN < 2 || bestN < 0.8 * cand.length) continue;
    const D = devices[best];
    let info = t("sendet {hits} von {cand} Gruppenadressen, die in der ETS „{name}“ ({target}) als sendend zugeordnet sind; {target} sendet selbst nie", {
      hits: bestN, cand: cand.length, name: D.name || "", target: best,
    });
    if (similar(p.pa, best)) info += t(" · Adressen ähnlich, evtl. Tippfehler bei der Programmierung");
    push(out, "pa-swap", p.pa, { pa: p.pa, target: best, count: p.n, first: p.first, last: p.last, gas: cand, info });
  }
}

function similar(a, b) {
  const x = a.split(".");
  const y = b.split(".");
  if (x.length !== 3 || y.length !== 3 || x[0] !== y[0] || x[1] !== y[1] || x[2] === y[2]) return false;
  return x[2].includes(y[2]) || y[2].includes(x[2]);
}

function hopDeviations(R, ctx, out) {
  const { project } = ctx;
  const devices = (project && project.devices) || {};
  const mon = R.monitorLine;
  const topo = { project, notes: ctx.notes };
  if (R.hasHop && mon) {
    for (const [pa, m] of R.hopP) {
      const d = devices[pa];
      if (d && d.tunnelOf) continue;
      const h = R.hopInfo.get(pa);
      if (!h || h.n < 3) continue;
      const seen = modal(m);
      const line = lineOf(pa);
      const e = expectedHop(line, mon, topo);
      const fields = { pa, count: h.n, first: h.first, last: h.last };
      if (e.unsure) {
        const usual = modal(R.hopL.get(line));
        if (usual == null || seen === 7 || usual === seen) continue;
        push(out, "hop", pa, { ...fields, info: t("Linie {line} kommt sonst mit {usual} an, dieses Gerät mit {seen} (Lage des Medienkopplers nicht festgelegt)", { line, usual, seen }) });
      } else {
        if (e.hop == null || seen === 7 || e.hop === seen) continue;
        push(out, "hop", pa, { ...fields, info: t("erwartet {hop} ({couplers} Koppler bis Linie {mon}), beobachtet {seen}", { hop: e.hop, couplers: e.couplers, mon, seen }) });
      }
    }
  } else if (!R.hasHop && project && project.demoBus && project.demoBus.hopIssue) {
    const { pa, got } = project.demoBus.hopIssue;
    const e = expectedHop(lineOf(pa), mon, topo);
    const p = R.paStat.get(pa);
    push(out, "hop", pa, {
      pa, count: p ? p.n : 0, first: p ? p.first : null, last: p ? p.last : null, demo: true,
      info: t("erwartet {hop} ({couplers} Koppler), beobachtet {got} → Gerät hängt vermutlich physisch in Linie {mon}", { hop: e.hop, couplers: e.couplers, got, mon }),
    });
  }
}

// The key with the largest count, the first in map order on a tie; null for no map.
export function modal(map) {
  if (!map) return null;
  let best = null;
  let bestN = -Infinity;
  for (const [k, n] of map) {
    if (n > bestN) {
      best = k;
      bestN = n;
    }
  }
  return best;
}
