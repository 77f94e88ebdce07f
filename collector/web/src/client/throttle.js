// Delay of the next re-analysis: about twenty times the last analysis, so analysing takes at most
// about 5 % of the time, and never sooner than 4 s nor later than 120 s.
export const analyseDelay = (lastMs) => Math.max(4000, Math.min(120000, 20 * (lastMs || 0)));
