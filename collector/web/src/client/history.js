// Reading a recording from the collector page by page. The history endpoint answers in ascending
// id order and at most 1,000,000 rows at a time, so the page walks forward by since_id and keeps
// the newest rows: the recording it holds is contiguous up to the present, and the cut at its
// start is just where the recording begins.
import { pageOf } from './rows.js';

export const PAGE = 200000;
export const HISTORY_CAP = 1000000;

// get(query) → the page for the query {from_ms?, since_id, limit}: {rows, top, count} (see pageOf),
// or the plain list of collector rows.
// onPage() runs before every request (the live feed uses it to forget batches the page covers).
// Result: {rows: the newest `cap` kept rows in id order, top: the highest id seen}.
export async function pageForward(get, { fromMs = null, since = 0, cap = HISTORY_CAP, onPage = () => {} } = {}) {
  const chunks = [];
  let held = 0;
  let top = since;
  for (;;) {
    onPage();
    const q = { since_id: top, limit: PAGE };
    if (fromMs != null) q.from_ms = fromMs;
    const list = await get(q);
    const got = Array.isArray(list) ? pageOf(list, top) : list;
    top = got.top;
    if (got.rows.length) {
      chunks.push(got.rows);
      held += got.rows.length;
      while (chunks.length > 1 && held - chunks[0].length >= cap) held -= chunks.shift().length;
    }
    if (got.count < PAGE) break;
  }
  let rows = chunks.length === 1 ? chunks[0] : [].concat(...chunks);
  if (rows.length > cap) rows = rows.slice(rows.length - cap);
  return { rows, top };
}
