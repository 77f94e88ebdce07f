// Merging the live feed with the stored recording without gaps or duplicates.
//
// The socket delivers every batch stored after it opened (or a lag notice when it fell behind);
// rows stored before come from the history endpoint. So on every open and after every lag notice
// the feed catches up by id while live batches wait in a queue; when the catch-up is done the
// queued batches follow, each row only when its id lies above the last one taken. A batch that
// arrived before a catch-up request was sent is covered by that request, so the queue is emptied
// whenever a request goes out and only holds what the last request may have missed.
import { pageForward } from './history.js';
import { rowsAbove } from './rows.js';

// get(query) → collector rows (see pageForward); take(rows, replace) hands rows to the page
// (replace: they are the whole recording); later(fn, ms) schedules a retry after a failure.
export function createFeed({ get, take, later = (fn, ms) => setTimeout(fn, ms), retryMs = 3000 }) {
  let top = 0;
  let busy = false;
  let again = false;
  let reload = null;
  let queue = [];

  const apply = (list) => {
    const got = rowsAbove(list, top);
    top = got.top;
    if (got.rows.length) take(got.rows, false);
  };
  const onPage = () => { queue = []; };

  async function run() {
    busy = true;
    try {
      while (again || reload) {
        if (reload) {
          const want = reload;
          again = false;
          const got = await pageForward(get, { fromMs: want.fromMs, onPage });
          if (reload === want) reload = null;
          top = got.top;
          take(got.rows, true);
        } else {
          again = false;
          const got = await pageForward(get, { since: top, cap: Infinity, onPage });
          top = Math.max(top, got.top);
          if (got.rows.length) take(got.rows, false);
        }
      }
      const held = queue;
      queue = [];
      for (const list of held) apply(list);
      busy = false;
    } catch {
      // the queue stays; live batches keep waiting until a later attempt succeeds
      again = true;
      later(run, retryMs);
    }
  }

  return {
    get top() { return top; },
    get busy() { return busy; },
    // The recording the page holds reaches up to this id (after a load from the collector).
    setTop(id) { top = id; },
    // One live message, already parsed: a list of rows, or anything else (a lag notice).
    message(msg) {
      if (!Array.isArray(msg)) return this.catchUp();
      if (busy) queue.push(msg);
      else apply(msg);
      return undefined;
    },
    catchUp() {
      again = true;
      return busy ? undefined : run();
    },
    // The collector's recording no longer continues the page's (a reset plant): read it anew.
    reload(fromMs) {
      reload = { fromMs };
      return busy ? undefined : run();
    },
  };
}
