// The plain-text report of all deviations, grouped by category in the order of the analysis.
import { CAT } from "../../analysis/cats.js";
import { reoccurred } from "../../client/done.js";
import { t } from "../../shell/t.js";
import { fD } from "../../shell/format.js";

const MAX_PER_CAT = 200;

// Deviations grouped by category, categories in the order they first occur.
export function byCategory(devs) {
  const groups = new Map();
  for (const d of devs) {
    let g = groups.get(d.cat);
    if (!g) groups.set(d.cat, (g = []));
    g.push(d);
  }
  return groups;
}

export function statusTag(d, notes) {
  const st = notes?.[d.key]?.st;
  if (st === "ok") return t("[bestätigt]");
  if (st === "ign") return t("[ignoriert]");
  if (st === "fixed") return reoccurred(d, notes) ? t("[behoben, aber wieder aufgetreten]") : t("[behoben]");
  return "";
}

const named = (addr, name) => (name ? `${addr} ${name}` : addr);

function line(d, inp) {
  const { project, notes } = inp;
  if (d.cat === "never") return `- ${(d.list || []).join(", ")}`;
  const gas = (project && project.gas) || {};
  const devices = (project && project.devices) || {};
  const parts = [];
  if (d.ga) parts.push(named(d.ga, gas[d.ga]?.name));
  if (d.pa) parts.push(t("von {sender}", { sender: named(d.pa, devices[d.pa]?.name) }));
  if (Array.isArray(d.pas) && d.pas.length) parts.push(t("Sender {list}", { list: d.pas.join(", ") }));
  if (d.info) parts.push(d.info);
  if (d.count != null) parts.push(t("{n} Telegramme", { n: d.count }));
  if (d.last != null) parts.push(t("zuletzt {time}", { time: fD(d.last) }));
  const tag = statusTag(d, notes);
  if (tag) parts.push(tag);
  const note = notes?.[d.key]?.note;
  if (note) parts.push(t("Notiz: {note}", { note }));
  return `- ${parts.join(" · ")}`;
}

// inp: {devs, notes, project, plant, first, last (times of the first and last telegram or null), now}
export function reportText(inp) {
  const p = inp.project;
  const out = [
    t("Busvane – Abweichungsbericht"),
    t("Anlage: {name}", { name: inp.plant || "–" }),
    p && p.file ? t("ETS-Projekt: {file} ({ver})", { file: p.file, ver: p.etsVer || "–" }) : t("ETS-Projekt: –"),
    t("Zeitraum: {range}", { range: inp.first != null && inp.last != null ? `${fD(inp.first)} – ${fD(inp.last)}` : "–" }),
    t("Erstellt: {now}", { now: fD(inp.now) }),
  ];
  for (const [cat, list] of byCategory(inp.devs || [])) {
    const c = CAT[cat];
    out.push("", `## ${c ? c.title : cat} [${c ? c.grade : list[0].grade}] (${list.length})`);
    for (const d of list.slice(0, MAX_PER_CAT)) out.push(line(d, inp));
  }
  return out.join("\n");
}
