// Routing counters per line, the observation-point select and the coupler-position dialog, as
// HTML text. V: {R, project, notes, ifaceLabel?(host)}.
import { t } from "../shell/t.js";
import { esc, fNum, fT, lineOf } from "../shell/format.js";
import { defParent, expectedHop, isMediaLine, modal, topoCfg, topoDec, topoSet } from "../analysis/index.js";

const lineKeys = (project) => Object.values((project && project.lines) || {})
  .sort((a, b) => a.area - b.area || a.line - b.line).map((l) => l.key);
const lineName = (project, l) => (project && project.lines && project.lines[l] && project.lines[l].name) || "";
const topoCtx = (V) => ({ project: V.project, notes: V.notes || {} });

// Observed hop count of a line: the most frequent one, or the sample plant's simulated value.
function observedHop(V, l) {
  const { R, project } = V;
  if (R.hasHop) return modal(R.hopL.get(l));
  const bus = project && project.demoBus;
  if (bus && bus.hops && R.monitorLine === bus.monitor && bus.hops[l] != null) return bus.hops[l];
  return null;
}

function repShare(V, l) {
  const { R, project } = V;
  if (R.hasHop) {
    const r = R.repL.get(l);
    return r && r.n ? (r.rep / r.n) * 100 : null;
  }
  const bus = project && project.demoBus;
  return bus && bus.repeats && bus.repeats[l] != null ? bus.repeats[l] : null;
}

const repPill = (p) => (p == null ? "–" : `<span class="pill ${p > 5 ? "crit" : p > 2 ? "warn" : "ok"}">${esc(fNum(p, 1))} %</span>`);

// Devices of a line that arrive with an unexpected hop count, as buttons opening the device.
function hopDevices(V, l) {
  const { R, project } = V;
  return R.devs.filter((d) => d.cat === "hop" && lineOf(d.pa) === l).map((d) => {
    const hop = d.demo ? project.demoBus.hopIssue.got : modal(R.hopP.get(d.pa));
    return ` <button class="pill crit" data-pa="${esc(d.pa)}" title="${esc(t("Kommt mit {hop} an", { hop }))}">${esc(d.pa)}: ${esc(hop)}</button>`;
  }).join("");
}

function expectCells(V, l) {
  const ctx = topoCtx(V);
  const e = expectedHop(l, V.R.monitorLine, ctx);
  let media = "";
  if (isMediaLine(l, ctx)) {
    let tip = t("Medienkoppler {line}.0", { line: l });
    if (topoSet(l, ctx)) tip += t(" sitzt in Linie {parent}", { parent: topoCfg(l, ctx).parent });
    if (!topoDec(l, ctx)) tip += t(", zählt nicht herunter");
    media = ` <span class="pill info" title="${esc(tip)}">${esc(t("Medienkoppler"))}</span>`;
  }
  if (e.unsure) {
    const tip = t("Medienkoppler – in welcher Linie er sitzt, steht nicht in der ETS. Verglichen wird mit dem üblichen Wert der Linie. Über „Koppler-Lage anpassen“ festlegen.");
    return { e, html: `<td>?${media}</td><td><span class="pill mute" title="${esc(tip)}">${esc(t("offen"))}</span></td>` };
  }
  return { e, html: `<td>${esc(e.couplers ?? "–")}${media}</td><td>${esc(e.hop ?? "–")}</td>` };
}

function observedPill(V, e, seen) {
  if (seen == null) {
    return V.R.hasHop
      ? `<span class="pill mute" title="${esc(t("Kein Telegramm aus dieser Linie"))}">–</span>`
      : `<span class="pill mute" title="${esc(t("Benötigt Collector"))}">${esc(t("Collector"))}</span>`;
  }
  const ok = e.unsure || e.hop === seen;
  return `<span class="pill ${ok ? "ok" : "crit"}">${esc(seen)}</span>`;
}

// The routing-counter table with the explanation above it.
export function hopTable(V) {
  const { R, project } = V;
  const senders = new Map();
  for (const pa of R.paStat.keys()) senders.set(lineOf(pa), (senders.get(lineOf(pa)) || 0) + 1);
  const rows = lineKeys(project).map((l) => {
    const line = project.lines[l];
    const { e, html } = expectCells(V, l);
    const seen = observedHop(V, l);
    return `<tr><td><b>${esc(l)}</b> ${esc(line.name || "")}</td><td>${esc(line.medium || "TP")}</td><td>${esc(line.devices ?? 0)}</td>`
      + `<td>${esc(senders.get(l) || 0)}</td>${html}<td>${observedPill(V, e, seen)}${hopDevices(V, l)}</td><td>${repPill(repShare(V, l))}</td></tr>`;
  });
  if (R.hasHop) {
    for (const [l, m] of R.hopL) {
      if (project && project.lines && project.lines[l]) continue;
      const r = R.repL.get(l);
      rows.push(`<tr class="unk"><td><b>${esc(l)}</b> ${esc(t("nicht im ETS-Projekt"))}</td><td>–</td><td>–</td><td>${esc(senders.get(l) || 0)}</td>`
        + `<td>–</td><td>–</td><td><span class="pill mute">${esc(modal(m))}</span></td><td>${repPill(r && r.n ? (r.rep / r.n) * 100 : null)}</td></tr>`);
    }
  }
  let above = "";
  if (R.obsLine) {
    above = t("Laut Routingzähler liegt der Beobachtungspunkt physisch auf Linie {line}: Telegramme von dort kommen ohne Koppler an (Zähler 6).", { line: R.obsLine });
    const seg = R.obsSeg || {};
    if (seg.host) {
      above += t(" Ausgewertet über die Schnittstelle {iface}", { iface: V.ifaceLabel ? V.ifaceLabel(seg.host) : seg.host });
      if (seg.from) above += t(" seit {time} – ältere Telegramme kamen über eine andere Schnittstelle und werden hier nicht verglichen", { time: fT(seg.from) });
      above += ".";
    }
    above = `<p>${esc(above)}</p>`;
  }
  const head = [t("Linie"), t("Medium"), t("Geräte (ETS)"), t("Aktive Sender"), t("Koppler bis Beob.-Punkt"), t("Erwartet"), t("Beobachtet"), t("Wiederholungen")];
  return above
    + `<p class="muted">${esc(t("Jeder Koppler verringert den Routingzähler um 1 (Start meist 6). Aus der ETS-Topologie ergibt sich, mit welchem Wert ein Telegramm aus jeder Linie am Beobachtungspunkt ankommen muss. Weicht der Wert ab, hängt ein Gerät physisch woanders, als seine Adresse sagt, oder ein Koppler arbeitet anders als geplant."))}</p>`
    + `<table class="tbl"><thead><tr>${head.map((h) => `<th>${esc(h)}</th>`).join("")}</tr></thead><tbody>${rows.join("")}</tbody></table>`;
}

// The select of the observation point.
export function monSelect(V) {
  const { project, R } = V;
  const opts = lineKeys(project).map((l) => `<option value="${esc(l)}"${l === R.monitorLine ? " selected" : ""}>${esc(`${l} · ${lineName(project, l)}`)}</option>`);
  return `<label>${esc(t("Beobachtungspunkt"))} <select id="monLine">${opts.join("")}</select></label>`;
}

// The hand choice stored for a chosen observation line: none when the routing counters agree.
export const monitorChoice = (choice, obsLine) => (choice === obsLine ? null : choice);

// The coupler note of a line after a change of one field ({parent} or {dec}).
export function topoPatch(notes, line, change) {
  const old = topoCfg(line, { notes: notes || {} });
  return { parent: old.parent ?? null, dec: old.dec !== false, ...change };
}

// The rows of the coupler-position dialog.
export function topoRows(V) {
  const { project } = V;
  const ctx = topoCtx(V);
  const mon = V.R.monitorLine;
  const keys = lineKeys(project);
  return keys.filter((l) => l !== "0.0").map((l) => {
    const media = isMediaLine(l, ctx);
    const c = project.devices && project.devices[`${l}.0`];
    const coupler = c ? esc(c.name || c.product || `${l}.0`) : esc(t("kein Koppler im Projekt"));
    const set = topoSet(l, ctx);
    const first = media && !set ? t("offen – bitte wählen") : t("laut Adresse ({parent})", { parent: defParent(l) || "–" });
    const cur = topoCfg(l, ctx).parent;
    const opts = [`<option value="">${esc(first)}</option>`, ...keys.filter((k) => k !== l).map((k) =>
      `<option value="${esc(k)}"${set && cur === k ? " selected" : ""}>${esc(t("Linie {key} · {name}", { key: k, name: lineName(project, k) }))}</option>`)];
    const e = expectedHop(l, mon, ctx);
    const seen = observedHop(V, l);
    const cls = seen == null || e.unsure ? "mute" : e.hop === seen ? "ok" : "crit";
    const hint = seen != null && !e.unsure && e.hop != null && seen === e.hop + 1 && topoDec(l, ctx) && l !== mon
      ? `<div class="hint">${esc(t("Kommt um 1 höher an als erwartet – zählt der Koppler eventuell nicht herunter?"))}</div>` : "";
    return `<tr><td><b>${esc(l)}</b> ${esc(lineName(project, l))}${media ? esc(t(" · Medienkoppler")) : ""}</td><td>${coupler}</td>`
      + `<td><select data-tpar="${esc(l)}">${opts.join("")}</select></td>`
      + `<td><input type="checkbox" data-tdec="${esc(l)}"${topoDec(l, ctx) ? " checked" : ""}></td>`
      + `<td>${esc(e.unsure ? t("offen") : e.hop ?? "–")}</td><td><span class="pill ${cls}">${esc(seen ?? "–")}</span>${hint}</td></tr>`;
  }).join("");
}

// The dialog "Koppler-Lage".
export function topoDialog(V) {
  const head = [t("Linie"), t("Koppler"), t("Sitzt in"), t("Zählt herunter"), t("Erwartet"), t("Beobachtet")];
  return `<div class="sheet" id="topoDlg"><h3>${esc(t("Koppler-Lage"))}</h3>`
    + `<p>${esc(t("Für jede Linie: in welcher Linie ihr Koppler physisch sitzt und ob er den Routingzähler um 1 verringert. Linien- und Bereichskoppler sitzen laut Adresse. Medienkoppler (Funk, KNX RF, Powerline …) sitzen oft in einer beliebigen Linie und zählen teils nicht – das steht nicht in der ETS. Erwartet/Beobachtet beziehen sich auf den Beobachtungspunkt Linie {line}.", { line: V.R.monitorLine || "–" }))}</p>`
    + `<table class="tbl"><thead><tr>${head.map((h) => `<th>${esc(h)}</th>`).join("")}</tr></thead><tbody id="topoRows">${topoRows(V)}</tbody></table>`
    + `<div class="acts"><button data-topo="done">${esc(t("Fertig"))}</button></div></div>`;
}
