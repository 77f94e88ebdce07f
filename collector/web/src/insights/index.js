// Recommendations, bus-quality computations and the ETS reconciliation: pure functions over the
// analysis result, the project and the notes.
export { DAY, recDays, busRate, dayStarts, dayEnd, detectChanges, recEnd } from "./days.js";
export { SAFETY, REC_KIND, recommendations, openRecCount, mergeNote, recEffectOf } from "./rec.js";
export {
  ETS_WORDS, ETS_TYPE_WORD, ETS_KINDS, etsWordOf, etsWordFor, etsObserve, etsGuessDpt, etsSuggestions, gaSort,
} from "./ets.js";
export { etsCsv, etsDecision, etsFileName, etsExport } from "./etscsv.js";
