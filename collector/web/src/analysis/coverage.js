// How fresh an address is, and the coverage strip and banner that show the recording's gaps (HTML).
import { t } from "../shell/t.js";
import { esc, fAge, fD, fNum, fT } from "../shell/format.js";
import { covEnd, gapDur } from "./gaps.js";

// {cls, label, pct, age} of an address record; lastT: the last telegram of the recording.
export function freshness(stat, lastT) {
  if (!stat || !stat.n) return { cls: "mute", label: t("nie gesehen"), pct: 0 };
  const age = lastT - stat.last;
  if (!stat.cyclic || !stat.medIv) return { cls: "mute", label: t("ereignisbasiert"), pct: 100, age };
  const r = age / stat.medIv;
  if (r < 2.5) return { cls: "ok", label: t("aktuell"), pct: 100, age };
  if (r < 10) return { cls: "warn", label: t("überfällig"), pct: 45, age };
  return { cls: "crit", label: t("verstummt"), pct: 12, age };
}

// A bar of height h px with one hatched mark per gap.
export function coverageStrip(R, h = 10) {
  const first = R.n ? R.T[0] : 0;
  const S = Math.max(1, covEnd(R) - first);
  const marks = R.gaps.map((g) => {
    const left = (((g.from - first) / S) * 100).toFixed(2);
    const width = Math.max(0.15, ((g.to - g.from) / S) * 100).toFixed(2);
    const tip = `${fT(g.from)} – ${fT(g.to)} · ${gapDur(g)} · ${g.reason}`;
    return `<i class="covgap" style="left:${left}%;width:${width}%" title="${esc(tip)}"></i>`;
  });
  return `<div class="covstrip" style="height:${h}px" title="${esc(t("Grün = aufgezeichnet, schraffiert = Lücke"))}">${marks.join("")}</div>`;
}

// Coverage in percent: one fraction digit below 10 %.
export function coveragePct(c) {
  const p = c * 100;
  return fNum(p, p < 10 ? 1 : 0);
}

// Panel at the top of the overview when the recording has notable gaps; "" otherwise.
export function coverageBanner(R) {
  if (!R.n || !R.gaps.length || R.coverage > 0.97) return "";
  const perReason = new Map();
  for (const g of R.gaps) perReason.set(g.reason, (perReason.get(g.reason) || 0) + 1);
  const reasons = [...perReason].map(([r, k]) => `${k}× ${r}`).join(", ");
  const line = t("{rec} von {span} aufgezeichnet · {n} Lücken ({reasons})", {
    rec: fAge(R.recMs), span: fAge(R.span), n: R.gaps.length, reasons,
  });
  const cls = R.coverage < 0.5 ? "crit" : "warn";
  return `<div class="panel covbanner">`
    + `<span class="pill ${cls}">${esc(t("Lückenhafte Aufzeichnung"))}</span>`
    + `<button class="help" data-help="gaps" title="${esc(t("Erklärung"))}">?</button>`
    + `<b>${esc(t("{p} % abgedeckt", { p: coveragePct(R.coverage) }))}</b>`
    + `<span>${esc(line)}</span>`
    + `<button data-view="bus">${esc(t("Lücken anzeigen"))}</button>`
    + coverageStrip(R, 12)
    + `<div class="covaxis"><span>${esc(fD(R.T[0]))}</span><span>${esc(fD(covEnd(R)))}</span></div>`
    + `</div>`;
}
