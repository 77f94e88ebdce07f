// Small recordings and projects for the analysis tests, built in code.
import * as codec from "../src/codec/index.js";
import { analyse } from "../src/analysis/index.js";

export const MIN = 60e3;
export const H = 3600e3;
export const DAY = 864e5;
export const T0 = Date.UTC(2026, 2, 2, 8);

const val = (v) => (typeof v === "number" ? { sm: v, raw: "" } : { sm: null, raw: v ?? "" });
export const W = (t, s, d, v = 1, extra = {}) => ({ t: T0 + t, s, d, a: "W", ...val(v), hop: null, rep: false, ...extra });
export const A = (t, s, d, v = 1, extra = {}) => ({ ...W(t, s, d, v, extra), a: "A" });
export const Rq = (t, s, d, extra = {}) => ({ t: T0 + t, s, d, a: "R", sm: null, raw: "", hop: null, rep: false, ...extra });
export const every = (n, step, mk, from = 0) => Array.from({ length: n }, (_, k) => mk(from + k * step, k));
export const byTime = (rows) => rows.sort((x, y) => x.t - y.t);

// devices: {pa: {name, product, links: [[ga, send, text]], tunnelOf}}; gas: {ga: dpt or null}
export function project({ gas = {}, devices = {}, lines = ["1.0", "1.1", "1.2", "1.3"], extra = {} } = {}) {
  const p = { name: "Test", source: "ets", gas: {}, devices: {}, lines: {}, ...extra };
  for (const [a, dpt] of Object.entries(gas)) p.gas[a] = { a, name: `GA ${a}`, dpt, dptRaw: dpt || "", links: [], senders: [] };
  for (const [pa, d] of Object.entries(devices)) {
    const line = pa.split(".").slice(0, 2).join(".");
    const links = (d.links || []).map(([ga, send = false, text = ""]) => ({ ga, send, text }));
    p.devices[pa] = { pa, line, name: d.name ?? `Gerät ${pa}`, product: d.product ?? "", productRef: d.productRef ?? "", links, tunnelOf: d.tunnelOf };
    for (const l of links) {
      const g = p.gas[l.ga];
      if (!g) continue;
      g.links.push(pa);
      if (l.send) g.senders.push(pa);
    }
  }
  for (const k of lines) {
    const [area, line] = k.split(".").map(Number);
    p.lines[k] = { key: k, area, line, name: `Linie ${k}`, medium: "TP", devices: Object.values(p.devices).filter((d) => d.line === k).length };
  }
  return p;
}

export function run(rows, o = {}) {
  return analyse({
    rows, project: o.project ?? null, events: o.events ?? [], notes: o.notes ?? {},
    now: o.now ?? (rows.length ? rows[rows.length - 1].t : T0), codec, live: o.live ?? {},
    monitorManual: o.manual ?? null, ifacePa: o.ifacePa ?? "",
  });
}

export { codec };
