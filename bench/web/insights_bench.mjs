// Speed of the bus-quality view and the permanent-change detection in node on the seeded
// 1,000,000-telegram plant (3,000 addresses, 400 senders), over 14 days and over 365 days.
// Reports wall and CPU time; the first run includes the change detection, later runs hit its cache.
// Run: TZ=Europe/Vienna node bench/web/insights_bench.mjs [telegrams]
import { genPlant } from "./gen.mjs";
import { analyse, redoDeviations } from "../../collector/web/src/analysis/index.js";
import * as codec from "../../collector/web/src/codec/index.js";
import { detectChanges, etsSuggestions, recommendations } from "../../collector/web/src/insights/index.js";
import { renderBus } from "../../collector/web/src/views/bus.js";
import { topoRows } from "../../collector/web/src/views/topo.js";
import { renderEts } from "../../collector/web/src/views/ets.js";

function time(fn) {
  const c0 = process.cpuUsage();
  const w0 = performance.now();
  const out = fn();
  const c = process.cpuUsage(c0);
  return { out, wall: performance.now() - w0, cpu: (c.user + c.system) / 1000 };
}
const f = (x) => `${x.wall.toFixed(0)} ms (CPU ${x.cpu.toFixed(0)} ms)`;

const n = Number(process.argv[2]) || 1000000;
for (const days of [14, 365]) {
  const p = genPlant({ seed: 7, telegrams: n, addresses: 3000, senders: 400, days, gaps: 4 });
  const now = p.rows[p.rows.length - 1].t;
  const R = analyse({ rows: p.rows, project: p.project, events: p.events, codec, now });
  const notes = {};
  const ch = time(() => detectChanges(R));
  const recs = time(() => recommendations(R, p.project));
  const V = { R, project: p.project, notes, recs: recs.out, cmpAt: null };
  const bus = time(() => renderBus(V));
  const bus2 = time(() => renderBus(V));
  // a coupler-dialog click: the routing step again, then the dialog rows and the view
  const click = time(() => {
    const notes2 = { "topo:1.3": { parent: "1.1", dec: false } };
    const R2 = redoDeviations(R, { project: p.project, notes: notes2, rows: p.rows, codec });
    const V2 = { ...V, R: R2, notes: notes2 };
    return topoRows(V2).length + renderBus(V2).length;
  });
  const ets = time(() => renderEts({ R, project: p.project, notes, etsFilter: "open" }));
  console.log(`${p.rows.length} rows over ${days} days, ${R.gaStat.size} addresses, ${ch.out.days} kept days: `
    + `detectChanges ${f(ch)} (${ch.out.changes.length} changes); recommendations ${f(recs)} (${recs.out.length}); `
    + `renderBus first ${f(bus)}, again ${f(bus2)}; coupler click ${f(click)}; `
    + `renderEts ${f(ets)} (${etsSuggestions(R, p.project).length} proposals)`);
}
