// Runs the analysis over the open plant in slices and swaps the result into S in one step.
import { analyseSteps } from '../analysis/index.js';
import * as codec from '../codec/index.js';
import { hooks } from './registry.js';
import { nextTask, SLICE_MS } from './task.js';
import { COL, S } from './state.js';

// The fields of a result that the views read straight from S.
const SHOWN = [
  'gaStat', 'paStat', 'devs', 'devByKey', 'monitorLine', 'obsLine', 'obsSeg', 'hasHop', 'hopL', 'hopP', 'repL',
  'gaps', 'recMs', 'coverage', 'neverPending', 'analyseMs',
];

let current = 0;
const cache = {};

// Puts a result into S: the whole of it as S.R and the fields the views read as such.
export function showResult(R) {
  S.R = R;
  for (const k of SHOWN) S[k] = R[k];
  return R;
}

// Analyses the rows S.tel holds now. The first slice runs at once, so a small plant is analysed
// before this returns; a larger one continues in later tasks while the page stays responsive.
// Rows appended meanwhile wait for the next run; a newer run supersedes this one, which then stops.
// landed(R) runs when the result is in S (R null when the run failed); sliceMs: work per slice.
// Result: a promise of 'done', 'failed' or 'superseded'.
export function runAnalyse(landed = () => {}, { sliceMs = SLICE_MS } = {}) {
  const run = ++current;
  const input = {
    rows: S.tel,
    n: S.tel.length,
    project: S.project,
    events: COL.events,
    // read after the passes: a setting changed meanwhile counts
    get notes() { return COL.notes; },
    now: Date.now(),
    codec,
    live: { collector: COL.on, demo: S.project?.source === 'demo', state: COL.status?.connection?.state },
    get monitorManual() { return S.monitorManual ? S.monitorLine : null; },
    get ifacePa() { return COL.status?.connection?.tunnel_pa ?? ''; },
    cache,
  };
  const steps = analyseSteps(input);
  return new Promise((resolve) => {
    const slice = () => {
      if (run !== current) return resolve('superseded');
      const end = performance.now() + sliceMs;
      let r;
      try {
        do r = steps.next(); while (!r.done && performance.now() < end);
      } catch {
        landed(null);
        return resolve('failed');
      }
      if (!r.done) return nextTask(slice);
      landed(showResult(r.value));
      return resolve('done');
    };
    slice();
  });
}

hooks.analyse = runAnalyse;
