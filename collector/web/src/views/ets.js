// The ETS reconciliation view as HTML text. V: {R, project, notes, etsFilter, plantTitle}.
import { t } from "../shell/t.js";
import { esc, fN } from "../shell/format.js";
import { UNITS } from "../codec/dpt.js";
import { ETS_KINDS, etsSuggestions } from "../insights/index.js";
import { gaChip } from "./chips.js";

const MAX_PER_KIND = 400;
const EXTRA_TYPES = ["1.001", "1.003", "1.005", "1.007", "1.008", "1.018", "1.019", "3.007", "3.008", "5.001", "5.003",
  "17.001", "18.001", "20.102", "10.001", "11.001", "16.001", "19.001", "232.600"];
// Type ids offered in the type input: the unit table and the common types, sorted as text.
export const ETS_TYPE_CHOICES = [...new Set([...Object.keys(UNITS), ...EXTRA_TYPES])].sort();

const FILTERS = [["open", t("Offen")], ["ok", t("Übernommen")], ["ign", t("Verworfen")], ["all", t("Alle")]];
const statusOf = (notes, ga) => (notes[`ets:${ga}`] && notes[`ets:${ga}`].s) || "";
const inFilter = (f, s) => f === "all" || (f === "open" ? !s : s === f);

function etsItem(V, p, notes) {
  const n = notes[`ets:${p.ga}`] || {};
  const s = n.s || "";
  const cur = V.project && V.project.gas && V.project.gas[p.ga];
  const name = n.name ?? p.name;
  const dpt = n.dpt ?? p.dpt;
  const dis = s ? " disabled" : "";
  const sure = p.kind === "name" ? ""
    : p.sure ? `<span class="pill ok">${esc(t("sicher"))}</span>`
      : `<span class="pill warn" title="${esc(t("Aus Datenlänge und Wertebereich geschätzt – bitte prüfen"))}">${esc(t("prüfen"))}</span>`;
  const dec = s === "ok" ? `<span class="pill ok">${esc(t("übernommen"))}</span>` : s === "ign" ? `<span class="pill mute">${esc(t("verworfen"))}</span>` : "";
  const before = cur && (cur.dpt || cur.dptRaw) ? ` <small>${esc(t("(bisher {type})", { type: cur.dpt || cur.dptRaw }))}</small>` : "";
  const buttons = s
    ? `<button data-etsset="">${esc(t("Wieder öffnen"))}</button>`
    : `<button data-etsset="ok">${esc(t("Übernehmen"))}</button><button data-etsset="ign">${esc(t("Verwerfen"))}</button>`;
  return `<div class="dv${s ? " done" : ""}" data-etsga="${esc(p.ga)}">`
    + `<div class="dvh">${gaChip(V.project, p.ga)}${p.kind === "name" ? ` <s>${esc(p.oldName)}</s>` : ""} ${sure} ${dec}</div>`
    + `<div class="etsin"><label>${esc(t("Bezeichnung"))} <input data-etsname="1" value="${esc(name)}"${dis}></label>`
    + `<label>${esc(t("Datenpunkttyp"))}${before} <input data-etsdpt="1" list="etsDpts" value="${esc(dpt)}"${dis}></label></div>`
    + `<div class="dvm">${esc(p.why)}</div><div class="dva">${buttons}</div></div>`;
}

export function renderEts(V) {
  const notes = V.notes || {};
  const list = etsSuggestions(V.R, V.project);
  const f = V.etsFilter || "open";
  const count = (k) => list.filter((p) => inFilter(k, statusOf(notes, p.ga))).length;
  const taken = count("ok");
  const projName = (V.project && V.project.name) || V.plantTitle || "";
  const out = [
    `<h2>${esc(t("ETS-Abgleich"))}</h2>`,
    `<p class="lead">${esc(t("Vorschläge für {name} aus dem Busverkehr. Prüfen, bei Bedarf anpassen und übernehmen – die übernommenen Vorschläge gehen als Datei an den Gruppenadressen-Import der ETS.", { name: projName }))}</p>`,
    `<div class="seg">${FILTERS.map(([k, label]) => `<button data-etsf="${k}"${k === f ? " aria-pressed=\"true\"" : ""}>${esc(label)} <b>${esc(fN(count(k)))}</b></button>`).join("")}`
      + `<button data-etsexport="1"${taken ? "" : " disabled"}>${esc(t("Für die ETS exportieren ({n})", { n: taken }))}</button></div>`,
    `<details class="howto"${taken ? "" : " open"}><summary>${esc(t("So übernimmst du die Datei in die ETS"))}</summary><ol>`
      + [
        t("Hier die gewünschten Vorschläge übernehmen und auf „Für die ETS exportieren“ klicken – die CSV-Datei landet in „Downloads“."),
        t("In der ETS das Projekt öffnen (empfohlen: vorher eine Sicherung bzw. einen Export des Projekts anlegen)."),
        t("Ansicht Gruppenadressen → Rechtsklick auf „Gruppenadressen“ → „Gruppenadressen importieren …“ → die CSV-Datei wählen."),
        t("Format „1/1“ (eine Spalte für den Namen), Trennzeichen Komma, Zeichensatz UTF-8 bestätigen."),
        t("Die ETS legt fehlende Gruppenadressen neu an und übernimmt bei vorhandenen Adressen den geänderten Namen und Datenpunkttyp."),
      ].map((s) => `<li>${esc(s)}</li>`).join("") + `</ol></details>`,
    `<datalist id="etsDpts">${ETS_TYPE_CHOICES.map((d) => `<option value="${esc(d)}">`).join("")}</datalist>`,
  ];
  let shown = 0;
  for (const k of ETS_KINDS) {
    const items = list.filter((p) => p.kind === k.id && inFilter(f, statusOf(notes, p.ga)));
    if (!items.length) continue;
    shown += items.length;
    out.push(`<details class="panel" open><summary><b>${esc(k.title)}</b> <span class="pill">${esc(fN(items.length))}</span></summary>`
      + `<p class="muted">${esc(k.why)}</p>${items.slice(0, MAX_PER_KIND).map((p) => etsItem(V, p, notes)).join("")}</details>`);
  }
  if (!shown) {
    out.push(`<p class="empty">${esc(list.length ? t("Keine Einträge in dieser Auswahl.") : t("Keine Vorschläge – Datenpunkttypen und Bezeichnungen passen zum Busverkehr."))}</p>`);
  }
  return out.join("");
}
