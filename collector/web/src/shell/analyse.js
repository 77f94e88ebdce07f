// Runs the analysis over the open plant and swaps the result into S in one step.
import { analyse } from '../analysis/index.js';
import * as codec from '../codec/index.js';
import { hooks } from './registry.js';
import { COL, S } from './state.js';

// The fields of a result that the views read straight from S.
const SHOWN = [
  'gaStat', 'paStat', 'devs', 'devByKey', 'monitorLine', 'obsLine', 'obsSeg', 'hasHop', 'hopL', 'hopP', 'repL',
  'gaps', 'recMs', 'coverage', 'neverPending', 'analyseMs',
];

export function runAnalyse() {
  const R = analyse({
    rows: S.tel,
    project: S.project,
    events: COL.events,
    notes: COL.notes,
    now: Date.now(),
    codec,
    live: { collector: COL.on, demo: S.project?.source === 'demo', state: COL.status?.connection?.state },
    monitorManual: S.monitorManual ? S.monitorLine : null,
    ifacePa: COL.status?.connection?.tunnel_pa ?? '',
  });
  return showResult(R);
}

// Puts a result into S: the whole of it as S.R and the fields the views read as such.
export function showResult(R) {
  S.R = R;
  for (const k of SHOWN) S[k] = R[k];
  return R;
}

hooks.analyse = runAnalyse;
