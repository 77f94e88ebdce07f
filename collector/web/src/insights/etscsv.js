// The group-address file for the ETS import (format "1/1"), decisions on proposals, and the
// export that saves the file through the collector or lets the browser download it.
import { t } from "../shell/t.js";
import { p2 } from "../shell/format.js";
import { parseDpt } from "../codec/dpt.js";
import { gaSort } from "./ets.js";

const HEADER = ["Group name", "Address", "Central", "Unfiltered", "Description", "DatapointType", "Security"];
const quote = (f) => `"${String(f ?? "").replace(/"/g, '""')}"`;

// "DPST-9-1", "DPT-9" or "" for a type text.
function etsType(text) {
  const ty = parseDpt(text);
  if (!ty) return "";
  return ty.sub == null ? `DPT-${ty.main}` : `DPST-${ty.main}-${ty.sub}`;
}

// Name of the main (level 0) or middle (level 1) group from the first project address in it:
// the range names the importer keeps per address; older documents only have the path.
function groupName(project, prefix, level, fallback) {
  const inGroup = Object.keys((project && project.gas) || {}).filter((a) => a.startsWith(prefix)).sort(gaSort);
  const g = inGroup.length ? project.gas[inGroup[0]] : null;
  let name = "";
  if (g && Array.isArray(g.ranges)) name = g.ranges[level] || "";
  else if (g && g.path) name = g.path.split(" › ")[level] || "";
  return name || fallback;
}

// The CSV text of the proposals taken over (note "ets:{address}" with s "ok").
export function etsCsv(proposals, notes, project) {
  const taken = proposals.filter((p) => notes && notes[`ets:${p.ga}`] && notes[`ets:${p.ga}`].s === "ok");
  taken.sort((x, y) => gaSort(x.ga, y.ga));
  const rows = [HEADER];
  const seen = new Set();
  for (const p of taken) {
    const [main, middle] = p.ga.split("/");
    const mk = `${main}/`;
    if (!seen.has(mk)) {
      seen.add(mk);
      rows.push([groupName(project, mk, 0, `Hauptgruppe ${main}`), `${main}/-/-`, "", "", "", "", "Auto"]);
    }
    const mm = `${main}/${middle}/`;
    if (!seen.has(mm)) {
      seen.add(mm);
      rows.push([groupName(project, mm, 1, `Mittelgruppe ${middle}`), `${main}/${middle}/-`, "", "", "", "", "Auto"]);
    }
    const n = notes[`ets:${p.ga}`];
    const g = project && project.gas && project.gas[p.ga];
    rows.push([n.name || p.name, p.ga, "", "", (g && g.desc) || "", etsType(n.dpt ?? p.dpt), "Auto"]);
  }
  return "\uFEFF" + rows.map((r) => r.map(quote).join(",") + "\r\n").join("");
}

// The note patch of a decision from the entry's inputs, or {error}. Reopening keeps the inputs
// of the earlier decision (the note is merged).
export function etsDecision(s, inputs) {
  if (!s) return { patch: { s: "" } };
  const name = String(inputs.name ?? "").trim();
  const dpt = String(inputs.dpt ?? "").trim();
  if (s === "ok" && !parseDpt(dpt)) return { error: t("Bitte einen gültigen Datenpunkttyp eintragen, z. B. 9.001") };
  return { patch: { s, name, dpt } };
}

export function etsFileName(title, now) {
  const d = new Date(now);
  const date = `${d.getUTCFullYear()}-${p2(d.getUTCMonth() + 1)}-${p2(d.getUTCDate())}`;
  return t("ETS-Abgleich {plant} {date}.csv", { plant: title, date });
}

// Saves the file into the collector's Downloads folder when the page runs on the collector's
// computer, else (or when saving fails) hands it to the browser as a download.
// io: {local, post(path, body) -> answer or null, download(name, text, type), toast(text)}
// Result: "saved" or "downloaded".
export async function etsExport(name, content, io) {
  if (io.local) {
    let r = null;
    try {
      r = await io.post("/api/save-csv", { name, content });
    } catch {
      r = null;
    }
    if (r && r.ok) {
      io.toast(t("Gespeichert in „Downloads“: {name} – Import in der ETS: Gruppenadressen → Rechtsklick → „Gruppenadressen importieren“", { name: r.name || name }));
      return "saved";
    }
  }
  io.download(name, content, "text/csv");
  return "downloaded";
}
