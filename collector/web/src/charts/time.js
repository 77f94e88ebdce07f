// Time windows over the recording: S.tel is sorted by time, so both are binary searches.
import { S } from "../shell/state.js";

// Index of the first telegram whose time is not less than t (rows.length when none).
export function idxAt(t, rows = S.tel) {
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const m = (lo + hi) >>> 1;
    if (rows[m].t < t) lo = m + 1;
    else hi = m;
  }
  return lo;
}

// Number of telegrams at or after time t.
export const countSince = (t, rows = S.tel) => rows.length - idxAt(t, rows);
