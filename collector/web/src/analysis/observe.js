// Where on the bus the recording was made: the interface segment, routing mode and the
// observation line from the routing counters or the project.
import { lineOf } from "../shell/format.js";

const CONNECTED = /Verbunden mit (\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})/;
const ROUTING = /^Routing:/;
const IFACE = /ip.?(interface|schnittstelle|router)|knx ?ip/i;

// The stretch recorded through the current interface: {from, host}. events ascending.
export function obsSegment(events) {
  const con = [];
  for (const e of events) {
    if (e.kind !== "connect") continue;
    const m = CONNECTED.exec(e.text || "");
    if (m) con.push({ t: e.t, host: m[1] });
  }
  if (!con.length) return { from: 0, host: "" };
  const host = con[con.length - 1].host;
  let j = con.length - 1;
  while (j > 0 && con[j - 1].host === host) j--;
  return { from: j === 0 ? 0 : con[j].t, host };
}

// Connect events switch between routing mode and a tunnel: [{t, routing}] ascending.
export function modeSwitches(events) {
  const out = [];
  for (const e of events) if (e.kind === "connect") out.push({ t: e.t, routing: ROUTING.test(e.text || "") });
  return out;
}

// The line whose telegrams arrive with 6 (hop count 7 left aside): most telegrams at 6 wins.
export function obsLineOf(hopL) {
  let best = null;
  let bestN = 0;
  for (const [l, m] of hopL) {
    let hi = -1;
    for (const k of m.keys()) if (k !== 7 && k > hi) hi = k;
    if (hi !== 6) continue;
    const c = m.get(6);
    if (c > bestN) {
      best = l;
      bestN = c;
    }
  }
  return best;
}

// The line of the project's IP interface, else the line with the most devices.
export function guessMonitorLine(project) {
  const devices = Object.values((project && project.devices) || {});
  for (const d of devices) if (IFACE.test(`${d.product || ""} ${d.name || ""}`)) return d.line || lineOf(d.pa);
  let best = null;
  let bestN = -1;
  for (const l of Object.values((project && project.lines) || {})) {
    if ((l.devices || 0) > bestN) {
      best = l.key;
      bestN = l.devices || 0;
    }
  }
  return best;
}

// Hand choice, the sample plant's line, the routing counters, the interface's line, the guess.
export function chooseMonitorLine({ manual, project, obsLine, ifacePa }) {
  if (manual) return manual;
  if (project && project.demoBus && project.demoBus.monitor) return project.demoBus.monitor;
  if (obsLine) return obsLine;
  if (ifacePa && project && project.lines && project.lines[lineOf(ifacePa)]) return lineOf(ifacePa);
  return guessMonitorLine(project);
}
