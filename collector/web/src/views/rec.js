// The recommendations view as HTML text. V: {R (analysis result), project, notes, recs?}.
import { t } from "../shell/t.js";
import { esc, fAge, fNum, tg } from "../shell/format.js";
import { openRecCount, recDays, recEffectOf, recommendations } from "../insights/index.js";
import { gaChip, gaName, devName, paChip } from "./chips.js";

const n0 = (v) => fNum(Math.round(v), 0);

// The effect line of a recommendation marked done ("" when there is nothing to show).
export function recEffect(R, r, note) {
  const e = recEffectOf(R, r, note);
  if (!e) return "";
  if (e.pending) return `<div class="effect muted">${esc(t("Wirkung: wird gemessen – nach der Erledigung wurde noch zu wenig aufgezeichnet."))}</div>`;
  const p = n0(e.p);
  const pill = e.better ? `<span class="pill ok">−${esc(p)} %</span>` : `<span class="pill warn">+${esc(p)} %</span>`;
  const weak = e.weak ? esc(t(" – noch keine spürbare Verbesserung")) : "";
  return `<div class="effect">${esc(t("Wirkung: vorher {before}/Tag → nachher {after}/Tag", { before: n0(e.before), after: n0(e.after) }))} ${pill}${weak}</div>`;
}

function recItem(V, r) {
  const { project, R } = V;
  const note = (V.notes && V.notes[r.key]) || {};
  const st = note.st || null;
  const who = r.ga
    ? `${gaChip(project, r.ga)} <span>${esc(gaName(project, r.ga) || t("nicht in ETS"))}</span>`
    : `${paChip(project, r.pa)} <span>${esc(devName(project, r.pa))}</span>`;
  const save = r.save >= 1 ? `<span class="pill">${esc(t("≈ −{n}/Tag", { n: n0(r.save) }))}</span>` : "";
  const status = st === "ok" ? `<span class="pill ok">${esc(t("erledigt"))}</span>`
    : st === "ign" ? `<span class="pill mute">${esc(t("ignoriert"))}</span>` : "";
  const buttons = st
    ? `<button data-st="">${esc(t("Wieder öffnen"))}</button>`
    : `<button data-st="ok">${esc(t("Erledigt"))}</button><button data-st="ign" title="${esc(t("Gewollt – nicht mehr vorschlagen"))}">${esc(t("Ignorieren"))}</button>`;
  const show = r.ga ? `<button data-show="${esc(r.ga)}" title="${esc(t("Telegramme anzeigen"))}">${esc(t("Telegramme"))}</button>` : "";
  return `<div class="dv${st ? " done" : ""}" data-key="${esc(r.key)}">`
    + `<div class="dvh"><span class="pill ${r.sev === "warn" ? "warn" : "info"}">${esc(r.kind)}</span> ${who} ${save} ${status}</div>`
    + `<div class="dvm">${esc(t("Befund: {text}", { text: r.finding }))}</div>`
    + `<div class="dvm">${esc(t("Empfehlung: {text}", { text: r.advice }))}</div>`
    + recEffect(R, r, note)
    + `<div class="dva">${buttons}<button data-notebtn="1">${esc(t("Notiz"))}</button>${show}</div>`
    + (note.note ? `<div class="dvnote">📝 ${esc(note.note)}</div>` : "")
    + `</div>`;
}

// The figures and the list; recs default to the recommendations of V.R.
export function renderRec(V) {
  const { R } = V;
  const recs = V.recs || recommendations(R, V.project);
  const notes = V.notes || {};
  let basis = t("noch keine Telegramme");
  if (R.n) {
    const gapMs = R.gaps.reduce((s, g) => s + (g.to - g.from), 0);
    basis = t("{rec} tatsächliche Aufzeichnung", { rec: fAge(R.recMs) })
      + (gapMs > 3600e3 ? t(" ({gaps} Lücken, z. B. Ruhezustand)", { gaps: fAge(gapMs) }) : "")
      + `, ${tg(R.n)}`;
  }
  const out = [
    `<h2>${esc(t("Empfehlungen"))} <button class="help" data-help="rec" title="${esc(t("Erklärung"))}">?</button></h2>`,
    `<p class="lead">${esc(t("Konkrete Vorschläge zu Zykluszeiten, Sendeschwellen und Abfragen – abgeleitet aus dem tatsächlichen Busverkehr. Datenbasis: {basis}.", { basis }))}</p>`,
  ];
  if (R.recMs > 0 && R.recMs < 6 * 3600e3) {
    out.push(`<div class="callout warn">${esc(t("Die Aufzeichnung ist noch kurz. Seltene Zyklen (z. B. stündlich) werden erst nach einigen Stunden erkannt; aussagekräftig wird es ab etwa einem Tag."))}</div>`);
  }
  const open = recs.filter((r) => !(notes[r.key] && notes[r.key].st));
  const saving = open.reduce((s, r) => s + r.save, 0);
  const busPerDay = R.n / recDays(R);
  const share = R.n ? `${fNum(Math.min(100, (saving / busPerDay) * 100), 0)} %` : "–";
  out.push(`<div class="figs">`
    + fig(t("Offene Empfehlungen"), fNum(openRecCount(recs, notes), 0))
    + fig(t("Mögliche Einsparung"), t("≈ {n} Telegramme/Tag", { n: n0(saving) }))
    + fig(t("Anteil an der Buslast"), share)
    + `</div>`);
  if (!recs.length) {
    out.push(`<p class="empty">${esc(R.n ? t("Keine Auffälligkeiten bei Zykluszeiten, Schwellen oder Abfragen gefunden.") : t("Noch keine Telegramme."))}</p>`);
  } else {
    out.push(`<div class="dvlist">${recs.map((r) => recItem(V, r)).join("")}</div>`);
  }
  return out.join("");
}

const fig = (label, value) => `<div class="fig"><span>${esc(label)}</span><b>${esc(value)}</b></div>`;
