// Speed of the analysis engine in node on seeded plants: 100,000 and 1,000,000 telegrams
// (3,000 addresses with skewed weights, 400 senders, a fifth cyclic, a few gaps).
// Wall and CPU time are both reported: on a shared machine the wall time includes waiting.
// Run: TZ=Europe/Vienna node bench/web/analyse_bench.mjs [telegrams…]
import { genPlant } from "./gen.mjs";
import { analyse } from "../../collector/web/src/analysis/index.js";
import * as codec from "../../collector/web/src/codec/index.js";

const sizes = process.argv.slice(2).map(Number).filter(Boolean);
for (const n of sizes.length ? sizes : [100000, 1000000]) {
  const g0 = performance.now();
  const p = genPlant({ seed: 7, telegrams: n, addresses: 3000, senders: 400, days: 14, gaps: 4 });
  const gen = performance.now() - g0;
  const now = p.rows[p.rows.length - 1].t;
  const runs = [];
  const cpu = [];
  let R;
  for (let k = 0; k < 5; k++) {
    const c0 = process.cpuUsage();
    R = analyse({ rows: p.rows, project: p.project, events: p.events, codec, now });
    const c = process.cpuUsage(c0);
    runs.push(R.analyseMs);
    cpu.push((c.user + c.system) / 1000);
  }
  const heap = process.memoryUsage().heapUsed / 2 ** 20;
  console.log(`${p.rows.length} rows (generated in ${gen.toFixed(0)} ms): analyse first ${runs[0].toFixed(0)} ms, `
    + `best ${Math.min(...runs).toFixed(0)} ms (CPU first ${cpu[0].toFixed(0)} ms, best ${Math.min(...cpu).toFixed(0)} ms); `
    + `${R.gaStat.size} addresses, ${R.paStat.size} senders, `
    + `${R.gaps.length} gaps, ${R.devs.length} deviations; heap ${heap.toFixed(0)} MiB`);
}
