// Telegram rows as the page keeps them, made from the collector's rows.

// Only group telegrams of the three services the page shows.
export const keepRow = (r) => !!r && r.g === true && (r.a === 'W' || r.a === 'R' || r.a === 'A');

export function mapRow(r) {
  return {
    id: r.id, t: r.t, s: r.s, d: r.d, a: r.a, raw: r.raw ? String(r.raw).toLowerCase() : '',
    sm: r.sm ?? null, hop: r.hop ?? null, rep: !!r.rep,
  };
}

// The kept rows of a collector list with an id above `last`, mapped; `top` is the highest id seen
// in the list (or `last`), so rows the page drops still move the cursor.
export function rowsAbove(list, last) {
  const rows = [];
  let top = last;
  for (const r of list) {
    if (!(r?.id > top)) continue;
    top = r.id;
    if (keepRow(r)) rows.push(mapRow(r));
  }
  return { rows, top };
}

// A page of the history as the reader gives it: {rows, top, count} with count the rows in the list.
export function pageOf(list, last) {
  return { ...rowsAbove(list, last), count: list.length };
}
