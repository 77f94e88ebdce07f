// Shared formatting helpers of the page: pure, no DOM. Every view and the analysis use these.
import { t } from "./t.js";
import { fNum } from "../codec/num.js";

export { fNum };

const ESC = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
// Text for HTML; null and undefined become "".
export function esc(s) {
  return s == null ? "" : String(s).replace(/[&<>"']/g, (c) => ESC[c]);
}

export const p2 = (n) => String(n).padStart(2, "0");

// Local time "DD.MM. hh:mm:ss", without the date part when withDate is false.
export function fT(ms, withDate = true) {
  const d = new Date(ms);
  const time = `${p2(d.getHours())}:${p2(d.getMinutes())}:${p2(d.getSeconds())}`;
  return withDate ? `${p2(d.getDate())}.${p2(d.getMonth() + 1)}. ${time}` : time;
}

// Local "DD.MM.YYYY hh:mm".
export function fD(ms) {
  const d = new Date(ms);
  return `${p2(d.getDate())}.${p2(d.getMonth() + 1)}.${d.getFullYear()} ${p2(d.getHours())}:${p2(d.getMinutes())}`;
}

// A duration in words.
export function fAge(ms) {
  if (ms < 90e3) return t("{s} s", { s: fNum(Math.max(0, Math.round(ms / 1e3)), 0) });
  if (ms < 90 * 60e3) return t("{m} Min.", { m: fNum(Math.round(ms / 60e3), 0) });
  const h = ms / 3600e3;
  if (h < 48) return t("{h} Std.", { h: fNum(h, h < 10 ? 1 : 0) });
  return t("{d} Tage", { d: fNum(ms / 864e5, 0) });
}

// "1.2.3" -> "1.2".
export function lineOf(pa) {
  const s = String(pa);
  const i = s.indexOf(".");
  const j = i < 0 ? -1 : s.indexOf(".", i + 1);
  return j < 0 ? s : s.slice(0, j);
}

// The copy's default number format (at most three fraction digits).
export const fN = (n) => fNum(n, 3);

// "{n} Telegramm" / "{n} Telegramme".
export const tg = (n) => (n === 1 ? t("{n} Telegramm", { n: fN(n) }) : t("{n} Telegramme", { n: fN(n) }));

// The copy's number format as a formatter object (grouping, default fraction digits).
export const nf = { format: fN };

// Upper median: element floor(n/2) of the sorted copy; 0 for none.
export function median(a) {
  if (!a.length) return 0;
  const s = [...a].sort((x, y) => x - y);
  return s[Math.floor(s.length / 2)];
}

export { gaToStr } from "../codec/addr.js";
