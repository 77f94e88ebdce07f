// Rows of the group-address and device views: pure functions over the project, the statistics of
// the analysis and its deviations. No DOM and no page state.
import { t } from "../../shell/t.js";
import { fAge } from "../../shell/format.js";

// One collator for every name sort of these views.
const COLL = new Intl.Collator("de");

// "m/mi/s" as one number (main × 4096² + middle × 4096 + sub); two-level and free addresses too.
export function gaNum(a) {
  const s = String(a);
  const i = s.indexOf("/");
  const j = i < 0 ? -1 : s.indexOf("/", i + 1);
  if (j > 0 && s.indexOf("/", j + 1) < 0) {
    const m = +s.slice(0, i);
    const mi = +s.slice(i + 1, j);
    const sub = +s.slice(j + 1);
    if (m >= 0 && mi >= 0 && sub >= 0 && i > 0 && j > i + 1 && j < s.length - 1) return m * 4096 * 4096 + mi * 4096 + sub;
  }
  const p = s.split("/").map(Number);
  if (p.some((x) => !Number.isFinite(x))) return Number.MAX_SAFE_INTEGER;
  if (p.length === 3) return p[0] * 4096 * 4096 + p[1] * 4096 + p[2];
  if (p.length === 2) return p[0] * 4096 * 4096 + p[1];
  return p[0];
}

// "a.l.d" as area × 65,536 + line × 256 + device.
export function paNum(pa) {
  const p = String(pa).split(".").map(Number);
  if (p.length !== 3 || p.some((x) => !Number.isFinite(x))) return Number.MAX_SAFE_INTEGER;
  return p[0] * 65536 + p[1] * 256 + p[2];
}

// "a.l" as area × 256 + line.
export function lineNum(l) {
  const p = String(l).split(".").map(Number);
  if (p.length !== 2 || p.some((x) => !Number.isFinite(x))) return Number.MAX_SAFE_INTEGER;
  return p[0] * 256 + p[1];
}

const own = (o, k) => !!o && Object.prototype.hasOwnProperty.call(o, k);

// Deviations by the addresses and senders they name (directly or in their lists): made once per
// analysis, so a table row finds its pills without walking every deviation.
export function devIndex(devs) {
  const ga = new Map();
  const pa = new Map();
  const add = (m, k, d) => {
    if (k == null || k === "") return;
    const l = m.get(k);
    if (!l) m.set(k, [d]);
    else if (l[l.length - 1] !== d) l.push(d);
  };
  for (const d of devs || []) {
    add(ga, d.ga, d);
    for (const g of d.gas || []) add(ga, g, d);
    add(pa, d.pa, d);
    for (const p of d.pas || []) add(pa, p, d);
  }
  return { ga, pa };
}

// The union of project addresses and addresses seen on the bus, with their project entry,
// statistics and whether a deviation names them.
export function gaUnion(project, gaStat, idx) {
  const gas = (project && project.gas) || {};
  const rows = [];
  for (const a of Object.keys(gas)) {
    rows.push({ a, g: gas[a], s: gaStat.get(a) || null, dev: idx.ga.has(a), num: gaNum(a) });
  }
  for (const [a, s] of gaStat) {
    if (!own(gas, a)) rows.push({ a, g: null, s, dev: idx.ga.has(a), num: gaNum(a) });
  }
  return rows;
}

export const GA_FILTERS = {
  all: () => true,
  bus: (r) => !!(r.s && r.s.n),
  quiet: (r) => !!r.g && !(r.s && r.s.n),
  unk: (r) => !r.g,
  dev: (r) => r.dev,
  cyc: (r) => !!(r.s && r.s.fixed),
};

export function treeKeep(sel, r) {
  if (!sel || sel === "all") return true;
  if (sel === "unk") return !r.g;
  return r.a.startsWith(`${sel}/`);
}

// Sorts rows with a key function; rows whose key is null (no name) always come last, whatever
// the direction; ties by ascending numeric address.
function sortRows(rows, key, dir, cmp, num) {
  const keyed = rows.map((r) => [key(r), r]);
  keyed.sort((x, y) => {
    const kx = x[0];
    const ky = y[0];
    if (kx == null || ky == null) {
      if (kx == null && ky == null) return num(x[1]) - num(y[1]);
      return kx == null ? 1 : -1;
    }
    return cmp(kx, ky) * dir || num(x[1]) - num(y[1]);
  });
  return keyed.map((k) => k[1]);
}

const numCmp = (x, y) => x - y;
const nameKey = (name) => (name ? name : null);

// The rows of the group-address table for the view state {gaFilter, gaTree, gaSort}.
export function gaRows(union, { filter = "all", sel = "all", sort = { k: "ga", dir: 1 } } = {}) {
  const f = GA_FILTERS[filter] || GA_FILTERS.all;
  const rows = union.filter((r) => f(r) && treeKeep(sel, r));
  const num = (r) => r.num;
  switch (sort.k) {
    case "n": return sortRows(rows, (r) => (r.s ? r.s.n : 0), sort.dir, numCmp, num);
    case "last": return sortRows(rows, (r) => (r.s && r.s.n ? r.s.last : 0), sort.dir, numCmp, num);
    case "name": return sortRows(rows, (r) => nameKey(r.g && r.g.name), sort.dir, COLL.compare, num);
    default: return sortRows(rows, (r) => r.num, sort.dir, numCmp, num);
  }
}

// Counts of every filter over the union.
export function gaFilterCounts(union) {
  const c = {};
  for (const [k, f] of Object.entries(GA_FILTERS)) c[k] = union.reduce((n, r) => n + (f(r) ? 1 : 0), 0);
  return c;
}

// Next sort state after a click on column k: the same key reverses, a new key starts descending
// for counts and times and ascending otherwise.
export function nextSort(cur, k, descFirst) {
  if (cur && cur.k === k) return { ...cur, k, dir: -cur.dir };
  return { ...(cur || {}), k, dir: descFirst.includes(k) ? -1 : 1 };
}

// The main and middle groups of the project addresses with their names and counts.
export function gaTree(union) {
  const mains = new Map();
  let unk = 0;
  let unkActive = 0;
  let total = 0;
  for (const r of union) {
    total++;
    const active = !!(r.s && r.s.n);
    if (!r.g) {
      unk++;
      if (active) unkActive++;
      continue;
    }
    const p = r.a.split("/");
    if (p.length < 2) continue;
    const segs = String(r.g.path || "").split(" › ");
    let m = mains.get(p[0]);
    if (!m) mains.set(p[0], (m = { key: p[0], name: "", n: 0, active: 0, mids: new Map() }));
    m.n++;
    if (active) m.active++;
    if (!m.name && segs[0]) m.name = segs[0];
    if (p.length === 3) {
      const mk = `${p[0]}/${p[1]}`;
      let mi = m.mids.get(mk);
      if (!mi) m.mids.set(mk, (mi = { key: mk, mi: p[1], name: "", n: 0, active: 0 }));
      mi.n++;
      if (active) mi.active++;
      if (!mi.name && segs[1]) mi.name = segs[1];
    }
  }
  const byNum = (x, y) => Number(x.key.split("/").pop()) - Number(y.key.split("/").pop());
  const list = [...mains.values()].sort(byNum);
  for (const m of list) m.mids = [...m.mids.values()].sort(byNum);
  return { total, mains: list, unk, unkActive };
}

// A click on a main-group node: opens it when closed, closes it when open and already selected.
export function treeClick(state, key, isMain) {
  const open = new Set(state.open);
  if (isMain) {
    if (!open.has(key)) open.add(key);
    else if (state.sel === key) open.delete(key);
  }
  return { sel: key, open };
}

// {text, tip} of an address's sending behaviour.
export function sendBehaviour(s) {
  if (!s || !s.n) return { text: "–", tip: "" };
  if (s.fixed) {
    const cycle = fAge(s.fixed);
    return { text: t("⟳ fest {cycle}", { cycle }), tip: t("Fester Zyklus: mind. 75 % der Abstände liegen bei {cycle}", { cycle }) };
  }
  if (s.cyclic) return { text: t("zyklisch ≈ {iv}", { iv: fAge(s.medIv) }), tip: t("Regelmäßig, aber ohne festes Intervall") };
  if ((s.W || 0) + (s.A || 0) < 2) return { text: t("einzeln"), tip: "" };
  return { text: t("bei Änderung"), tip: "" };
}

export const RANGE_MS = { "1h": 3600e3, "24h": 864e5, "7d": 7 * 864e5 };

// Index of the first time in T (ascending) not before t.
function firstAt(T, n, t0) {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const m = (lo + hi) >>> 1;
    if (T[m] < t0) lo = m + 1;
    else hi = m;
  }
  return lo;
}

// Per sender in the range: {n, last, gas (set of addresses)}; total: telegrams in the range.
// R: the analysis result (T, sid, gid, paList, gaList, paStat, n).
export function paCounts(R, range) {
  const out = new Map();
  if (!R || !R.n) return { map: out, total: 0 };
  if (!RANGE_MS[range]) {
    for (const [pa, p] of R.paStat) out.set(pa, { n: p.n, last: p.last, gas: p.gas });
    return { map: out, total: R.n };
  }
  const n = R.n;
  const from = firstAt(R.T, n, R.T[n - 1] - RANGE_MS[range]);
  const S = R.paList.length;
  const cnt = new Int32Array(S);
  const last = new Float64Array(S);
  const gas = new Array(S);
  for (let i = from; i < n; i++) {
    const s = R.sid[i];
    cnt[s]++;
    last[s] = R.T[i];
    (gas[s] || (gas[s] = new Set())).add(R.gid[i]);
  }
  for (let s = 0; s < S; s++) {
    if (!cnt[s]) continue;
    const names = new Set();
    for (const g of gas[s]) names.add(R.gaList[g].a);
    out.set(R.paList[s].pa, { n: cnt[s], last: last[s], gas: names });
  }
  return { map: out, total: n - from };
}

// The device rows: every project device plus every sender seen in the recording.
export function devUnion(project, paStat) {
  const devices = (project && project.devices) || {};
  const rows = [];
  for (const pa of Object.keys(devices)) rows.push({ pa, d: devices[pa], num: paNum(pa), line: lineOf3(pa) });
  for (const pa of paStat.keys()) if (!own(devices, pa)) rows.push({ pa, d: null, num: paNum(pa), line: lineOf3(pa) });
  return rows;
}

function lineOf3(pa) {
  const p = String(pa).split(".");
  return p.length === 3 ? `${p[0]}.${p[1]}` : String(pa);
}

export const DEV_FILTERS = {
  all: () => true,
  active: (r, c) => c.has(r.pa),
  never: (r, c) => !!r.d && !c.has(r.pa),
  unk: (r) => !r.d,
};

// Sorted and filtered device rows; counts: the map of paCounts.
export function devRows(union, counts, { f = "all", sort = { k: "pa", dir: 1 } } = {}) {
  const keep = DEV_FILTERS[f] || DEV_FILTERS.all;
  const rows = union.filter((r) => keep(r, counts));
  const num = (r) => r.num;
  const cnt = (r) => (counts.get(r.pa) ? counts.get(r.pa).n : 0);
  switch (sort.k) {
    case "n": return sortRows(rows, cnt, sort.dir, numCmp, num);
    case "last": return sortRows(rows, (r) => (counts.get(r.pa) ? counts.get(r.pa).last : 0), sort.dir, numCmp, num);
    case "name": return sortRows(rows, (r) => nameKey(r.d && r.d.name), sort.dir, COLL.compare, num);
    default: return sortRows(rows, (r) => r.num, 1, numCmp, num);
  }
}

// With the key "pa": the rows grouped by line, lines ordered by their number times the direction,
// devices inside a line ascending.
export function byLine(rows, dir) {
  const groups = new Map();
  for (const r of rows) {
    let g = groups.get(r.line);
    if (!g) groups.set(r.line, (g = []));
    g.push(r);
  }
  return [...groups.entries()].sort((x, y) => (lineNum(x[0]) - lineNum(y[0])) * dir);
}

export function devFilterCounts(union, counts) {
  const c = {};
  for (const [k, f] of Object.entries(DEV_FILTERS)) c[k] = union.reduce((n, r) => n + (f(r, counts) ? 1 : 0), 0);
  return c;
}

// A share of all telegrams in the range with one decimal; "–" when the range is empty.
export function share(n, total, fmt) {
  return total > 0 ? `${fmt((n / total) * 100)} %` : "–";
}
