// The analysis engine. `analyse` takes a snapshot of the recording and its surroundings and
// returns a fresh result; the page swaps it into its state in one step, so a view never sees
// half a result and rows appended meanwhile wait for the next run.
import { statsSteps } from "./stats.js";
import { computeGaps } from "./gaps.js";
import { chooseMonitorLine, modeSwitches, obsLineOf, obsSegment } from "./observe.js";
import { computeDeviations, evidenceSteps, routingStep, valueCheckSteps } from "./deviations.js";

export { CATS, CAT, RANGE } from "./cats.js";
export { computeDeviations, modal } from "./deviations.js";
export { computeGaps, covEnd, gapDur, recordedMs, countIn, ratePerDay } from "./gaps.js";
export { obsSegment, guessMonitorLine, obsLineOf } from "./observe.js";
export { freshness, coverageStrip, coverageBanner, coveragePct } from "./coverage.js";
export { sizeLabel, altDecodes, sizeInfo, idealResponder, isRealDevice, devFix } from "./evidence.js";
export { defParent, topoCfg, topoParent, topoDec, topoSet, topoPath, isMediaLine, expectedHop } from "./topology.js";
export { cycleOf } from "./stats.js";

const byTime = (a, b) => a.t - b.t;

// Parsed datapoint type of every project address (null when absent or unreadable).
function projectTypes(project, parseDpt) {
  const types = new Map();
  for (const [a, g] of Object.entries((project && project.gas) || {})) {
    let ty = null;
    try {
      ty = parseDpt(g.dpt || g.dptRaw || "") || null;
    } catch {
      ty = null;
    }
    types.set(a, ty);
  }
  return types;
}

// Input:
//   rows      telegram rows in ascending time ({t, s, d, a, raw, sm, hop, rep})
//   n         how many rows to take (default all: the snapshot)
//   project   the project document
//   events    the collector's events {t, kind, text}, any order
//   notes     the plant's notes (topology settings), read in the last step (so are monitorManual
//             and ifacePa)
//   now       current time, ms
//   codec     {parseDpt, decode, rawText, hexBytes, dec9, DPT_SIZE}
//   live      {collector, demo, state}: the page is served by a collector, the plant is the
//             sample plant, the collector's connection state
//   monitorManual  the observation line chosen by hand, or null
//   ifacePa   individual address of the collector's interface, or ""
//   cache     optional: an object kept between runs over the same growing row list, so the rows
//             an earlier run interned are not interned again
// Result: gaStat, paStat, chg/prev (per row), hop tables, gaps and coverage, observation data,
// devs/devByKey/neverPending, analyseMs (the time spent computing, without the pauses between steps).
export function analyse(input) {
  const steps = analyseSteps(input);
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

// The same in steps of a few milliseconds: a generator that yields between steps and returns the
// result. The rows are read between the steps, so the caller keeps the first `n` of them as they
// are until the run ends (appending is fine).
export function* analyseSteps(input) {
  let busy = 0;
  let t0 = performance.now();
  const pause = () => {
    busy += performance.now() - t0;
  };
  const resume = () => {
    t0 = performance.now();
  };
  const { rows, project = null, now = Date.now(), codec, live = {} } = input;
  const n = Math.min(input.n ?? rows.length, rows.length);
  const events = [...(input.events || [])].sort(byTime);

  // project types may have changed: cached decodings of the rows are stale
  if (codec.newDecodeGeneration) codec.newDecodeGeneration();
  const types = projectTypes(project, codec.parseDpt);
  const obsSeg = obsSegment(events);
  const st = yield* timed(statsSteps(rows, n, { obsFrom: obsSeg.from, modes: modeSwitches(events), cache: input.cache }), pause, resume);
  const checks = yield* timed(valueCheckSteps(st, rows, project, types, codec), pause, resume);
  const gaps = computeGaps(st.T, n, events, live, now);
  const hasHop = st.hopP.size > 0;
  const obsLine = obsLineOf(st.hopL);
  const R = { ...st, ...gaps, types, obsSeg, hasHop, obsLine, checks };
  pause();
  yield "gaps";
  resume();
  // the notes and the observation point are read in the last step, which ends the run: a choice
  // made meanwhile counts
  const ctx = { project, get notes() { return input.notes ?? {}; }, rows, codec };
  const ev = yield* timed(evidenceSteps(R, ctx), pause, resume);
  R.monitorManual = input.monitorManual ?? null;
  R.monitorLine = chooseMonitorLine({ manual: R.monitorManual, project, obsLine, ifacePa: input.ifacePa ?? "" });
  const { devs, neverPending } = routingStep(R, ctx, ev);
  Object.assign(R, withIndex(devs, neverPending));
  pause();
  R.analyseMs = busy;
  return R;
}

// Runs the steps of `gen`, stopping the clock while the caller holds a pause.
function* timed(gen, pause, resume) {
  for (;;) {
    const r = gen.next();
    if (r.done) return r.value;
    pause();
    yield r.value;
    resume();
  }
}

function deviationsOf(R, ctx) {
  const { devs, neverPending } = computeDeviations(R, ctx);
  return withIndex(devs, neverPending);
}

const withIndex = (devs, neverPending) => ({ devs, devByKey: new Map(devs.map((d) => [d.key, d])), neverPending });

// After the observation point or a coupler setting changed: a fresh result with the new
// monitor line and deviations; the statistics are shared with the previous one.
// ctx: {project, notes, rows, codec, monitorManual, ifacePa}
export function redoDeviations(R, ctx) {
  const manual = ctx.monitorManual === undefined ? R.monitorManual : ctx.monitorManual;
  const next = {
    ...R,
    monitorManual: manual,
    monitorLine: chooseMonitorLine({ manual, project: ctx.project, obsLine: R.obsLine, ifacePa: ctx.ifacePa }),
  };
  return Object.assign(next, deviationsOf(next, ctx));
}
