// Long work in slices: the next task, and the work per slice before the page gets the thread
// back for input and drawing.
export const SLICE_MS = 50;

// Runs fn in a new task, without the minimum delay nested timers get (setImmediate where there is one).
export const nextTask = (() => {
  if (typeof setImmediate === 'function') return (fn) => setImmediate(fn);
  if (typeof MessageChannel !== 'function') return (fn) => setTimeout(fn, 0);
  const queue = [];
  const ch = new MessageChannel();
  ch.port1.onmessage = () => queue.shift()();
  return (fn) => {
    queue.push(fn);
    ch.port2.postMessage(null);
  };
})();

// A promise that resolves in a new task.
export const yieldTask = () => new Promise((ok) => nextTask(ok));
