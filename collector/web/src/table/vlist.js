// Geometry of the virtual telegram list: only the visible rows plus a margin are in the document.
// The spacer is capped (browsers stop scrolling near 2^25 px) and beyond the cap the scroll
// position maps proportionally onto the rows, so every row of a million stays reachable.
export const SPACER_CAP = 8_000_000;
export const MARGIN = 8;
export const DEFAULT_VIEW = 600;

export const spacerHeight = (rows, rh) => Math.min(rows * rh, SPACER_CAP);

// The row offset (in unscaled pixels) that the scroll position stands for.
function virtualTop(scrollTop, rows, rh, viewH) {
  const full = rows * rh;
  const spacer = spacerHeight(rows, rh);
  if (spacer >= full) return scrollTop;
  return (scrollTop * Math.max(0, full - viewH)) / Math.max(1, spacer - viewH);
}

// Rows first … last − 1 are painted; the painted block starts at `top` inside the spacer.
export function visibleSlice(scrollTop, viewH, rows, rh) {
  const vh = viewH > 0 ? viewH : DEFAULT_VIEW;
  const v = virtualTop(scrollTop, rows, rh, vh);
  const first = Math.max(0, Math.floor(v / rh) - MARGIN);
  const last = Math.min(rows, Math.ceil((v + vh) / rh) + MARGIN);
  return { first, last, top: scrollTop + first * rh - v };
}

// The scroll position that shows row pos at the top (centre: in the middle of the view).
export function scrollFor(pos, rows, rh, viewH, centre = false) {
  const vh = viewH > 0 ? viewH : DEFAULT_VIEW;
  const v = Math.max(0, pos * rh - (centre ? vh / 2 : 0));
  const full = rows * rh;
  const spacer = spacerHeight(rows, rh);
  if (spacer >= full) return v;
  return (v * Math.max(1, spacer - vh)) / Math.max(1, full - vh);
}

// The row standing at the top of the view.
export function topRow(scrollTop, viewH, rows, rh) {
  const vh = viewH > 0 ? viewH : DEFAULT_VIEW;
  return Math.min(Math.max(0, rows - 1), Math.floor(virtualTop(scrollTop, rows, rh, vh) / rh));
}
