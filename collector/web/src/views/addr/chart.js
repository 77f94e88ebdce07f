// The value history of one group address as SVG text: a step or line chart of its numeric values,
// or a timeline of its telegrams when there is nothing to draw a curve from.
import { t } from "../../shell/t.js";
import { esc, fNum, fT } from "../../shell/format.js";
import { gapZones } from "../../charts/kit.js";

const W = 400;
const H = 150;
const PAD = { l: 40, r: 6, t: 8, b: 20 };
const MAX_POINTS = 800;
const TIMELINE = 400;

// Every non-read telegram of the address whose value is a finite number, as times and values,
// thinned to at most about 800 points (every k-th, and always the last). Only the telegrams that
// are kept are decoded: the stride comes from the number of non-read telegrams.
export function chartPoints(s, rows, valueOf) {
  const idx = s.idx || [];
  let m = 0;
  for (let j = 0; j < idx.length; j++) if (rows[idx[j]] && rows[idx[j]].a !== "R") m++;
  const k = Math.max(1, Math.ceil(m / MAX_POINTS));
  const ts = [];
  const vs = [];
  let c = 0;
  let lastJ = -1;
  for (let j = 0; j < idx.length; j++) {
    const r = rows[idx[j]];
    if (!r || r.a === "R") continue;
    if (c++ % k) continue;
    const v = valueOf(r);
    if (typeof v === "number" && Number.isFinite(v)) {
      ts.push(r.t);
      vs.push(v);
      lastJ = j;
    }
  }
  // the last point with a value, when the stride passed it
  for (let j = idx.length - 1; j > lastJ; j--) {
    const r = rows[idx[j]];
    if (!r || r.a === "R") continue;
    const v = valueOf(r);
    if (typeof v === "number" && Number.isFinite(v)) {
      ts.push(r.t);
      vs.push(v);
      break;
    }
  }
  return { ts, vs };
}

// in: {s, rows, valueOf(row) → number|null, bool (main type 1), first, last, gaps}
export function valueChart(inp) {
  const { s, rows, first, last } = inp;
  const { ts, vs } = chartPoints(s, rows, inp.valueOf);
  if (ts.length < 2) return timeline(s, rows, first, last);
  const span = Math.max(1, last - first);
  const x0 = PAD.l;
  const x1 = W - PAD.r;
  const yTop = PAD.t;
  const yBot = H - PAD.b;
  const xt = (tm) => x0 + ((tm - first) / span) * (x1 - x0);
  let lo;
  let hi;
  if (inp.bool) {
    // a constant boolean still spans 0 … 1
    lo = 0;
    hi = 1;
  } else {
    lo = Math.min(...vs);
    hi = Math.max(...vs);
    if (lo === hi) {
      lo -= 1;
      hi += 1;
    }
    const pad = (hi - lo) * 0.08;
    lo -= pad;
    hi += pad;
  }
  const yv = (v) => yBot - ((v - lo) / (hi - lo)) * (yBot - yTop);
  const f = (v) => v.toFixed(1);
  let d = `M${f(xt(ts[0]))},${f(yv(vs[0]))}`;
  for (let j = 1; j < ts.length; j++) {
    if (inp.bool) d += `H${f(xt(ts[j]))}V${f(yv(vs[j]))}`;
    else d += `L${f(xt(ts[j]))},${f(yv(vs[j]))}`;
  }
  const lastX = xt(ts[ts.length - 1]);
  const lastY = yv(vs[vs.length - 1]);
  let lineD = d;
  if (inp.bool) lineD += `H${f(x1)}`;
  const area = `${lineD}V${f(yBot)}H${f(xt(ts[0]))}Z`;
  let out = `<svg class="vchart" viewBox="0 0 ${W} ${H}" width="${W}" height="${H}" role="img" aria-label="${esc(t("Werteverlauf"))}">`;
  out += gapZones(xt, yTop, yBot, x0, x1, inp.gaps || []);
  // grid lines and labels
  for (let k = 0; k < 4; k++) {
    const y = yTop + (k * (yBot - yTop)) / 3;
    out += `<line class="vgrid" x1="${x0}" x2="${x1}" y1="${f(y)}" y2="${f(y)}"/>`;
    let label = "";
    if (inp.bool) label = k === 3 ? "0" : k === 0 ? "1" : "";
    else {
      const v = hi - (k * (hi - lo)) / 3;
      label = hi - lo < 10 ? fNum(v, 1) : fNum(Math.round(v), 0);
    }
    if (label) out += `<text class="vlab" x="${x0 - 4}" y="${f(y + 3)}" text-anchor="end">${esc(label)}</text>`;
  }
  out += `<path class="varea" d="${area}"/>`;
  out += `<path class="vline" d="${lineD}"/>`;
  if (!inp.bool && last - ts[ts.length - 1] > Math.max(0.05 * span, 3 * (s.medIv || 0))) {
    out += `<line class="vstale" x1="${f(lastX)}" x2="${f(x1)}" y1="${f(lastY)}" y2="${f(lastY)}"/>`;
    out += `<text class="vlab" x="${f((lastX + x1) / 2)}" y="${f(lastY - 4)}" text-anchor="middle">${esc(t("keine Daten"))}</text>`;
  }
  out += `<circle class="vdot" cx="${f(lastX)}" cy="${f(lastY)}" r="3"/>`;
  out += `<text class="vlab" x="${x0}" y="${H - 4}">${esc(fT(first))}</text>`;
  out += `<text class="vlab" x="${x1}" y="${H - 4}" text-anchor="end">${esc(fT(last))}</text>`;
  return `${out}</svg>`;
}

// The last 400 telegrams of the address as bars at their times.
function timeline(s, rows, first, last) {
  const w = 400;
  const h = 46;
  const span = Math.max(1, last - first);
  const idx = s.idx || [];
  let bars = "";
  for (let j = Math.max(0, idx.length - TIMELINE); j < idx.length; j++) {
    const r = rows[idx[j]];
    if (!r) continue;
    const x = ((r.t - first) / span) * (w - 2);
    bars += `<rect class="vbar" x="${x.toFixed(1)}" y="6" width="2" height="20"/>`;
  }
  return `<svg class="vtimeline" viewBox="0 0 ${w} ${h}" width="${w}" height="${h}" role="img" aria-label="${esc(t("Zeitpunkte der Telegramme"))}">`
    + `${bars}<text class="vlab" x="0" y="${h - 4}">${esc(fT(first))}</text>`
    + `<text class="vlab" x="${w}" y="${h - 4}" text-anchor="end">${esc(fT(last))}</text></svg>`;
}
