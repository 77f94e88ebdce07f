// The telegram filter: tokens typed by the user, the rows they keep (newest first, with recording
// gaps as rows of their own) and the suggestions offered while typing. Pure: the recording, the
// analysis result and the project are arguments.
import { t } from "../shell/t.js";
import { esc, tg } from "../shell/format.js";

const GA_RE = /^\d{1,2}(\/\d{1,2}(\/\d{1,3})?)?\/?$/;
const PA_RE = /^\d{1,2}\.\d{1,2}(\.\d{1,3})?$/;
const HOUR = 3_600_000;
export const RANGES = { "1h": HOUR, "6h": 6 * HOUR, "24h": 24 * HOUR };

// {k: "ga" | "pa" | "tx", v, neg} from the user's text, or null for nothing.
export function tokenFrom(text) {
  let s = String(text ?? "").trim();
  let neg = false;
  if (s[0] === "-" || s[0] === "!") {
    neg = true;
    s = s.slice(1).trim();
  }
  if (!s) return null;
  if (GA_RE.test(s) && s.includes("/")) return { k: "ga", v: s.replace(/\/$/, ""), neg };
  if (PA_RE.test(s)) return { k: "pa", v: s, neg };
  return { k: "tx", v: s, neg };
}

// A token names a whole address, line or group exactly (Enter takes it as typed).
export const isExact = (tok) => !!tok && (tok.k === "ga" || tok.k === "pa");

const lookup = (index, key) => (index && Object.prototype.hasOwnProperty.call(index, key) ? index[key] : null);
const gaText = (g) => `${g.name ?? ""} ${g.path ?? ""} ${g.desc ?? ""}`.toLowerCase();
const devText = (d) => `${d.name ?? ""} ${d.room ?? ""} ${d.product ?? ""}`.toLowerCase();

// Marks, per analysed address and sender, whether the token covers it.
function markToken(tok, R, project, G, P) {
  const v = tok.v;
  if (tok.k === "ga") {
    const pre = v + "/";
    R.gaList.forEach((s, g) => { if (s.a === v || s.a.startsWith(pre)) G[g] = 1; });
  } else if (tok.k === "pa") {
    const pre = v + ".";
    R.paList.forEach((s, p) => { if (s.pa === v || s.pa.startsWith(pre)) P[p] = 1; });
  } else {
    const q = v.toLowerCase();
    R.gaList.forEach((s, g) => {
      const pg = lookup(project?.gas, s.a);
      if (pg && gaText(pg).includes(q)) G[g] = 1;
    });
    R.paList.forEach((s, p) => {
      const pd = lookup(project?.devices, s.pa);
      if (pd && devText(pd).includes(q)) P[p] = 1;
    });
  }
}

// First position in [lo, hi) with T >= x (upper: T > x).
function bound(T, lo, hi, x, upper) {
  while (lo < hi) {
    const m = (lo + hi) >>> 1;
    if (upper ? T[m] <= x : T[m] < x) lo = m + 1;
    else hi = m;
  }
  return lo;
}

// The index window [lo, hi) of the analysed rows that the filter looks at.
export function windowOf(R, filter) {
  const n = R.n;
  if (!n) return { lo: 0, hi: 0 };
  if (filter.around) {
    const { t: c, w } = filter.around;
    return { lo: bound(R.T, 0, n, c - w, false), hi: bound(R.T, 0, n, c + w, true) };
  }
  const span = RANGES[filter.range];
  if (span) return { lo: bound(R.T, 0, n, R.T[n - 1] - span, false), hi: n };
  return { lo: 0, hi: n };
}

// The kept rows, newest first: i >= 0 is telegram i, −(k + 1) is gap k of R.gaps.
// R: the analysis result (T, gid, sid, typ, chg, gaList, paList, gaps, n); filter: S.filter.
export function applyFilter(R, filter, project) {
  const G = R.gaList.length;
  const P = R.paList.length;
  const incG = new Uint8Array(G);
  const incS = new Uint8Array(P);
  const excG = new Uint8Array(G);
  const excS = new Uint8Array(P);
  let anyInc = false;
  for (const tok of filter.tokens) {
    if (tok.neg) markToken(tok, R, project, excG, excS);
    else {
      anyInc = true;
      markToken(tok, R, project, incG, incS);
    }
  }
  const types = filter.types;
  const keepTyp = [types.W ? 1 : 0, types.R ? 1 : 0, types.A ? 1 : 0];
  const onlyChg = !!filter.changes;
  const { T, gid, sid, typ, chg } = R;
  const gaps = R.gaps ?? [];
  const { lo, hi } = windowOf(R, filter);
  const out = new Int32Array(Math.max(0, hi - lo) + gaps.length);
  let m = 0;
  let lastTel = false;
  // gaps by their position, newest first
  let k = gaps.length - 1;
  while (k >= 0 && gaps[k].idx > hi) k--;
  if (k >= 0 && gaps[k].idx === hi) {
    if (hi === R.n && gaps[k].open) out[m++] = -(k + 1);
    k--;
  }
  for (let i = hi - 1; i >= lo; i--) {
    const g = gid[i];
    const s = sid[i];
    if (keepTyp[typ[i]] && (!onlyChg || chg[i]) && (!anyInc || incG[g] || incS[s]) && !excG[g] && !excS[s]) {
      out[m++] = i;
      lastTel = true;
    }
    while (k >= 0 && gaps[k].idx > i) k--;
    if (k >= 0 && gaps[k].idx === i) {
      if (i > lo && lastTel) {
        out[m++] = -(k + 1);
        lastTel = false;
      }
      k--;
    }
  }
  while (m > 0 && out[m - 1] < 0) m--;
  return out.subarray(0, m);
}

// Numeric order of group addresses.
export const gaNum = (a) => {
  const [x = 0, y = 0, z = 0] = String(a).split("/").map(Number);
  return x * 4096 * 4096 + y * 4096 + z;
};

// An address as it stands in a suggestion (not a button: the entry itself is one).
const chipOf = (kind, a, known) => `<span class="${kind}${known ? "" : " unk"}">${esc(a)}</span>`;

const ADDR_Q = /^\d+\//;
const SENDER_Q = /^\d+\.\d*/;
const MAIN_Q = /^(\d{1,2})\/$/;
const MIDDLE_Q = /^\d{1,2}\/\d{1,2}$/;

// Suggestions for the query q (without its leading "-"/"!"; neg when it had one).
// ctx: {project, gaStat, paStat}. Items: {grp, chip, label, hint, tok}.
export function filterSuggestions(q, neg, ctx) {
  const query = String(q ?? "").trim();
  if (!query) return [];
  const { project, gaStat, paStat } = ctx;
  const gas = project?.gas ?? {};
  const devs = project?.devices ?? {};
  const lq = query.toLowerCase();
  const isAddr = ADDR_Q.test(query);
  const isSender = !isAddr && SENDER_Q.test(query);
  const pre = (s) => (neg ? t("ohne {label}", { label: s }) : s);
  const count = (n) => (n ? tg(n) : t("kein Telegramm"));
  const items = [];

  const gaKeys = new Set([...Object.keys(gas), ...gaStat.keys()]);
  const gaHits = [];
  for (const a of gaKeys) {
    const pg = lookup(gas, a);
    if (isAddr ? a.startsWith(query) : !!pg && `${pg.name ?? ""} ${pg.path ?? ""}`.toLowerCase().includes(lq)) gaHits.push(a);
  }
  gaHits.sort((x, y) => (gaStat.has(y) - gaStat.has(x)) || gaNum(x) - gaNum(y));
  for (const a of gaHits.slice(0, 8)) {
    items.push({
      grp: t("Gruppenadressen"), chip: chipOf("ga", a, !!lookup(gas, a)), label: pre(lookup(gas, a)?.name || t("nicht im ETS-Projekt")),
      hint: count(gaStat.get(a)?.n ?? 0), tok: { k: "ga", v: a, neg },
    });
  }
  const main = MAIN_Q.exec(query);
  if (main) {
    items.push({ grp: t("Gruppenadressen"), chip: "", label: pre(t("ganze Hauptgruppe {main}", { main: main[1] })),
      hint: t("alle darin"), tok: { k: "ga", v: main[1], neg } });
  }
  const mid = query.replace(/\/$/, "");
  if (MIDDLE_Q.test(mid)) {
    items.push({ grp: t("Gruppenadressen"), chip: "", label: pre(t("ganze Mittelgruppe {middle}", { middle: mid })),
      hint: t("alle darin"), tok: { k: "ga", v: mid, neg } });
  }

  const paKeys = new Set([...Object.keys(devs), ...paStat.keys()]);
  const paHits = [];
  for (const pa of paKeys) {
    const d = lookup(devs, pa);
    if (isSender ? pa.startsWith(query) : !isAddr && !!d && devText(d).includes(lq)) paHits.push(pa);
  }
  paHits.sort((x, y) => (paStat.get(y)?.n ?? 0) - (paStat.get(x)?.n ?? 0));
  for (const pa of paHits.slice(0, 6)) {
    items.push({
      grp: t("Geräte (Absender)"), chip: chipOf("pa", pa, !!lookup(devs, pa)), label: pre(lookup(devs, pa)?.name || t("nicht im ETS-Projekt")),
      hint: count(paStat.get(pa)?.n ?? 0), tok: { k: "pa", v: pa, neg },
    });
  }
  if (!isAddr && !isSender) {
    items.push({ grp: t("Freitext"), chip: "", label: pre(t("alles mit „{q}“ in Name, Pfad, Gerät oder Raum", { q: query })),
      hint: t("Enter wählt den markierten Eintrag"), tok: { k: "tx", v: query, neg } });
  }
  return items;
}

// The suggestion list as HTML; sel: index of the selected entry; attr: the data attribute that
// carries an entry's number.
export function suggestionsHtml(items, sel, attr) {
  if (!items.length) return `<div class="sg-none">${esc(t("Nichts gefunden"))}</div>`;
  let out = "";
  let grp = null;
  items.forEach((it, i) => {
    if (it.grp !== grp) {
      grp = it.grp;
      out += `<div class="sg-h">${esc(grp)}</div>`;
    }
    out += `<button type="button" class="sg${i === sel ? " on" : ""}" ${attr}="${i}">`
      + `<span class="sg-c">${it.chip}</span>`
      + `<span class="sg-l">${esc(it.label)}</span><span class="sg-x">${esc(it.hint)}</span></button>`;
  });
  return out;
}
