// Formatting helpers shared by every view. Pure: no page state, no DOM.
import { LOCALE } from './lang.js';
import { t } from './t.js';

// Text for HTML: the only way outside data reaches markup.
export function esc(s) {
  if (s == null) return '';
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

export const p2 = (n) => String(n).padStart(2, '0');

export const nf = new Intl.NumberFormat(LOCALE);
export const fN = (n) => nf.format(n);
export const tg = (n) => (n === 1 ? t('{n} Telegramm', { n: fN(n) }) : t('{n} Telegramme', { n: fN(n) }));

// One formatter per number of fraction digits (a formatter per call is slow on large recordings).
const fNumCache = new Map();
export function fNum(v, d = 2) {
  let f = fNumCache.get(d);
  if (!f) fNumCache.set(d, (f = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: d })));
  return f.format(v);
}

// Local time "DD.MM. hh:mm:ss", without the date part when withDate is false.
export function fT(t0, withDate = true) {
  const d = new Date(t0);
  const time = `${p2(d.getHours())}:${p2(d.getMinutes())}:${p2(d.getSeconds())}`;
  return withDate ? `${p2(d.getDate())}.${p2(d.getMonth() + 1)}. ${time}` : time;
}

// Local "DD.MM.YYYY hh:mm".
export function fD(t0) {
  const d = new Date(t0);
  return `${p2(d.getDate())}.${p2(d.getMonth() + 1)}.${d.getFullYear()} ${p2(d.getHours())}:${p2(d.getMinutes())}`;
}

// A duration for people: seconds, minutes, hours, days.
export function fAge(ms) {
  const s = ms / 1000;
  if (s < 90) return t('{s} s', { s: Math.max(0, Math.round(s)) });
  if (s < 90 * 60) return t('{m} Min.', { m: Math.round(s / 60) });
  const h = s / 3600;
  if (h < 48) return t('{h} Std.', { h: fNum(h, h < 10 ? 1 : 0) });
  return t('{d} Tage', { d: fNum(h / 24, 0) });
}

// Upper median: element floor(n/2) of the sorted copy; 0 for none.
export function median(a) {
  if (!a.length) return 0;
  const s = [...a].sort((x, y) => x - y);
  return s[Math.floor(s.length / 2)];
}

export const gaToStr = (a) => `${(a >> 11) & 31}/${(a >> 8) & 7}/${a & 255}`;
export const lineOf = (pa) => String(pa).split('.').slice(0, 2).join('.');
