// The page's SVG charts as HTML text: time-bucketed series, the smoothed area chart with hatched
// recording gaps, the sparkline, the axis maximum and the grade pill and bar. Pure apart from the
// chart registry, which remembers what each drawn chart was made of so that it can be redrawn at
// its real width (see fit.js).
import { t } from "../shell/t.js";
import { esc, fAge, fNum, fT, p2 } from "../shell/format.js";

const MIN = 60e3;
const HOUR = 60 * MIN;

// The chart registry: id → the arguments a chart was drawn with.
export const charts = { args: new Map(), seq: 0, lastW: 0, lastBoxH: 0 };

// Bucket length for a recording that spans `span` ms.
export function bucketFor(span) {
  if (span > 12 * HOUR) return HOUR;
  if (span > 2 * HOUR) return 10 * MIN;
  if (span > 20 * MIN) return MIN;
  return 10e3;
}

// Per bucket: telegrams, distinct destinations and distinct senders.
// T: times ascending; gid/sid: small integer ids of destination and sender (typed arrays or
// lists); n: how many rows to take. Ids index a marker array, so one pass does it all.
export function seriesData(T, gid, sid, n = T.length) {
  if (!n) return { c: [], ga: [], pa: [], b0: 0, bucket: 10e3 };
  const first = T[0];
  const end = T[n - 1];
  const bucket = bucketFor(end - first);
  const b0 = Math.floor(first / bucket) * bucket;
  const k = Math.max(1, Math.ceil((end - b0 + 1) / bucket));
  const c = new Array(k).fill(0);
  const ga = new Array(k).fill(0);
  const pa = new Array(k).fill(0);
  let maxG = 0;
  let maxS = 0;
  for (let i = 0; i < n; i++) {
    if (gid[i] > maxG) maxG = gid[i];
    if (sid[i] > maxS) maxS = sid[i];
  }
  const seenG = new Int32Array(maxG + 1).fill(-1);
  const seenS = new Int32Array(maxS + 1).fill(-1);
  for (let i = 0; i < n; i++) {
    const b = Math.min(k - 1, Math.floor((T[i] - b0) / bucket));
    c[b]++;
    if (seenG[gid[i]] !== b) {
      seenG[gid[i]] = b;
      ga[b]++;
    }
    if (seenS[sid[i]] !== b) {
      seenS[sid[i]] = b;
      pa[b]++;
    }
  }
  return { c, ga, pa, b0, bucket };
}

// The first of 1, 2, 2.5, 5, 10 times the power of ten below v that is not below v.
export function niceMax(v) {
  const p = 10 ** Math.floor(Math.log10(v));
  for (const f of [1, 2, 2.5, 5, 10]) if (f * p >= v) return f * p;
  return 10 * p;
}

// Sparkline in a 200 × 34 box stretched to its tile; nothing for fewer than two values.
export function spark(vals) {
  const n = vals.length;
  if (n < 2) return "";
  let min = Infinity;
  let max = 1;
  for (const v of vals) {
    if (v < min) min = v;
    if (v > max) max = v;
  }
  const span = Math.max(1, max - min);
  const pts = vals.map((v, i) => `${((i / (n - 1)) * 200).toFixed(1)},${(34 - 3 - (28 * (v - min)) / span).toFixed(1)}`);
  const line = `M${pts.join("L")}`;
  return `<svg class="spark" viewBox="0 0 200 34" preserveAspectRatio="none" aria-hidden="true">`
    + `<path class="spark-a" d="${line}L200,34L0,34Z"/>`
    + `<path class="spark-l" d="${line}" vector-effect="non-scaling-stroke"/></svg>`;
}

// Recording gaps over a chart: xt maps a time to x; zones are clipped to [xmin, xmax].
export function gapZones(xt, top, bottom, xmin, xmax, gaps = []) {
  let out = "";
  const h = bottom - top;
  for (const g of gaps) {
    const x0 = Math.max(xmin, Math.min(xmax, xt(g.from)));
    const x1 = Math.max(xmin, Math.min(xmax, xt(g.to)));
    const w = x1 - x0;
    if (w < 1.5) continue;
    const tip = t("Keine Aufzeichnung {from} – {to} ({duration}) · {reason}", {
      from: fT(g.from), to: fT(g.to), duration: fAge(g.to - g.from), reason: g.reason ?? "",
    });
    const box = `x="${x0.toFixed(1)}" y="${top}" width="${w.toFixed(1)}" height="${h}"`;
    out += `<g class="gapzone"><rect ${box} class="gap-hide" opacity=".75"/>`
      + `<rect ${box} fill="url(#hatch)"><title>${esc(tip)}</title></rect>`;
    if (w > 46) out += `<text x="${(x0 + w / 2).toFixed(1)}" y="${top + 12}" text-anchor="middle" class="gap-t">${esc(t("Lücke"))}</text>`;
    out += `</g>`;
  }
  return out;
}

function timeLabel(b, bucket) {
  const d = new Date(b);
  if (bucket >= HOUR && d.getHours() === 0 && d.getMinutes() === 0) return `${p2(d.getDate())}.${p2(d.getMonth() + 1)}.`;
  return `${p2(d.getHours())}:${p2(d.getMinutes())}`;
}

// Smoothed area chart of counts per bucket. opts: {gaps, id} (id: redraw under that id).
export function areaChart(c, b0, bucket, h = 170, w = 0, opts = {}) {
  const gaps = opts.gaps ?? [];
  const id = opts.id ?? `ch${++charts.seq}`;
  charts.args.set(id, { c, b0, bucket, h, gaps });
  const W = w || charts.lastW || 720;
  const H = h;
  const n = c.length;
  const L = 40;
  const R = 8;
  const T = 10;
  const B = 22;
  let top = 1;
  for (const v of c) if (v > top) top = v;
  const max = niceMax(top);
  const pw = W - L - R;
  const x = (i) => (n > 1 ? L + (i / (n - 1)) * pw : L);
  const y = (v) => T + (H - T - B) * (1 - v / max);
  const base = H - B;
  let out = `<svg class="chart" data-chart="${id}" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}" role="img" aria-label="${esc(t("Telegramme pro Zeitabschnitt"))}">`;
  for (let k = 0; k <= 3; k++) {
    const v = (max * k) / 3;
    const gy = y(v).toFixed(1);
    out += `<line class="grid" x1="${L}" x2="${W - R}" y1="${gy}" y2="${gy}"/>`
      + `<text class="ax" x="${L - 8}" y="${gy}" dy="4" text-anchor="end">${esc(fNum(Math.round(v), 0))}</text>`;
  }
  if (n) {
    let d = `M${x(0).toFixed(1)},${y(c[0]).toFixed(1)}`;
    for (let i = 1; i < n; i++) {
      const x0 = x(i - 1);
      const x1 = x(i);
      const mx = ((x0 + x1) / 2).toFixed(1);
      d += `C${mx},${y(c[i - 1]).toFixed(1)} ${mx},${y(c[i]).toFixed(1)} ${x1.toFixed(1)},${y(c[i]).toFixed(1)}`;
    }
    out += `<path class="area" d="${d}L${x(n - 1).toFixed(1)},${base}L${x(0).toFixed(1)},${base}Z" fill="url(#gradA)"/>`
      + `<path class="curve" d="${d}"/>`
      + `<circle class="last" cx="${x(n - 1).toFixed(1)}" cy="${y(c[n - 1]).toFixed(1)}" r="4"/>`;
    const span = Math.max(1, (n - 1) * bucket);
    const xt = (tm) => (n > 1 ? L + ((tm - b0) / span) * pw : L);
    out += gapZones(xt, T, base, L, W - R, gaps);
    const every = Math.max(1, Math.ceil(n / Math.max(4, Math.round(W / 110))));
    for (let i = 0; i < n; i += every) {
      const anchor = i === 0 ? "start" : "middle";
      out += `<text class="ax" x="${x(i).toFixed(1)}" y="${H - 6}" text-anchor="${anchor}">${timeLabel(b0 + i * bucket, bucket)}</text>`;
    }
    const bw = n > 1 ? pw / (n - 1) : pw;
    for (let i = 0; i < n; i++) {
      const tip = `${fT(b0 + i * bucket)}: ${t("{n} Telegramme", { n: fNum(c[i], 0) })}`;
      const hx0 = Math.max(L, x(i) - bw / 2);
      const hx1 = Math.min(W - R, x(i) + bw / 2);
      out += `<rect class="hov" x="${hx0.toFixed(1)}" y="${T}" width="${Math.max(0, hx1 - hx0).toFixed(1)}" height="${base - T}"><title>${esc(tip)}</title></rect>`;
    }
  }
  return `${out}</svg>`;
}

// The grade pill of a deviation.
export function gradePill(grade) {
  if (grade === "sicher") return `<span class="pill crit">${esc(t("sicher"))}</span>`;
  if (grade === "wahrscheinlich") return `<span class="pill warn">${esc(t("wahrscheinlich"))}</span>`;
  return `<span class="pill info">${esc(t("Hinweis"))}</span>`;
}

// The three-colour bar of deviation grades: counts {sicher, wahrscheinlich, hinweis}.
export function devBar(n) {
  const all = n.sicher + n.wahrscheinlich + n.hinweis;
  const tip = esc(t("sicher · wahrscheinlich · Hinweis"));
  if (!all) return `<div class="devbar" title="${tip}"><i class="sp"></i></div>`;
  const seg = (cls, v) => (v ? `<i class="${cls}" style="flex:${v}"></i>` : "");
  return `<div class="devbar" title="${tip}">${seg("crit", n.sicher)}${seg("warn", n.wahrscheinlich)}${seg("info", n.hinweis)}</div>`;
}
