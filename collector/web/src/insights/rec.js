// Recommendations: avoidable bus load and weak monitoring derived from the address statistics,
// with the telegrams per day each would save, and the measured effect of one marked done.
import { t } from "../shell/t.js";
import { fAge, fNum } from "../shell/format.js";
import { ratePerDay } from "../analysis/gaps.js";
import { DAY, recDays, recEnd } from "./days.js";

// Words in an address name that mark a safety function (data: matched in German names).
export const SAFETY = ["wind", "regen", "sturm", "alarm", "rauch", "frost", "wasser", "leck", "einbruch"];

export const REC_KIND = {
  short: t("Zykluszeit zu kurz"),
  wd: t("Lebenszeichen sehr häufig"),
  thr: t("Änderungsschwelle zu fein"),
  safe: t("Zyklus für Sicherheitsfunktion zu lang"),
  poll: t("Zustand wird per Leseanfrage abgefragt"),
  load: t("Ein Gerät dominiert die Buslast"),
};

const SHORT_IV = 30e3;
const WD_IV = 300e3;
const WD_TARGET = 144; // a 600 s cycle
const SAFE_IV = 30 * 60e3;
const LOAD_MIN = 200;
const LOAD_SHARE = 0.2;
const n0 = (v) => fNum(Math.round(v), 0);
// A sentence ending in an abbreviation ("45 Min.") keeps one full stop.
const oneStop = (s) => s.replace(/\.\.$/, ".");

function rec(rule, subject, fields) {
  return { key: `rec:${rule}:${subject}`, rule, kind: REC_KIND[rule], safety: false, ...fields };
}

function shortRule(s, perDay, ratio) {
  const few = s.values.size <= 2;
  const target = few ? 600e3 : 300e3;
  const save = Math.max(0, perDay - DAY / target);
  const vars = { iv: fAge(s.medIv), perDay: n0(perDay), ratio: n0(ratio * 100) };
  return rec("short", s.a, {
    ga: s.a, sev: save > 2000 ? "warn" : "info", save,
    finding: s.fixed
      ? t("sendet fest alle {iv} (≈ {perDay} Telegramme/Tag); der Wert ändert sich nur bei {ratio} % der Telegramme.", vars)
      : t("sendet etwa alle {iv} (≈ {perDay} Telegramme/Tag); der Wert ändert sich nur bei {ratio} % der Telegramme.", vars),
    advice: few
      ? t("Zyklisches Senden auf {target} erhöhen – für ein Lebenszeichen/Watchdog reicht das in der Regel.", { target: fAge(target) })
      : t("Auf „Senden bei Änderung“ (mit sinnvoller Schwelle) umstellen und zyklisch nur noch alle {target} senden.", { target: fAge(target) }),
  });
}

// Senders of the read requests on an address, in first-seen order.
function readers(R, s) {
  const out = new Set();
  for (const i of s.idx) if (R.typ[i] === 1) out.add(R.paList[R.sid[i]].pa);
  return [...out];
}

// The recommendations for the analysis result R and the project: "warn" first, then by saving.
export function recommendations(R, project) {
  const gas = (project && project.gas) || {};
  const devices = (project && project.devices) || {};
  const d = recDays(R);
  const out = [];
  for (const s of R.gaStat.values()) {
    const writes = s.W + s.A;
    const perDay = s.n / d;
    const ratio = writes ? (s.chg || 0) / writes : 0;
    if (writes >= 5 && s.cyclic && s.medIv < SHORT_IV) {
      out.push(shortRule(s, perDay, ratio));
      continue;
    }
    if (writes >= 5 && s.fixed && s.fixed < WD_IV && s.values.size <= 2) {
      out.push(rec("wd", s.a, {
        ga: s.a, sev: "info", save: Math.max(0, perDay - WD_TARGET),
        finding: oneStop(t("sendet konstant denselben Wert fest alle {cycle}.", { cycle: fAge(s.fixed) })),
        advice: t("Vermutlich ein Watchdog oder Lebenszeichen. Prüfen, ob 5–15 Minuten genügen (Überwachungszeit im Empfänger entsprechend anpassen)."),
      }));
    }
    if (writes >= 20 && !s.cyclic && perDay > 1440 && ratio > 0.5) {
      out.push(rec("thr", s.a, {
        ga: s.a, sev: perDay > 3000 ? "warn" : "info", save: 0.6 * perDay,
        finding: t("sendet ≈ {perHour} Telegramme pro Stunde bei jeder kleinen Änderung (≈ {perDay} Telegramme/Tag).", { perHour: n0(perDay / 24), perDay: n0(perDay) }),
        advice: t("Sendeschwelle vergrößern (z. B. 0,3–0,5 K bei Temperaturen, 5 % bei Helligkeit/Leistung) oder einen Mindestabstand zwischen Telegrammen einstellen."),
      }));
    }
    const name = (gas[s.a] && gas[s.a].name) || "";
    const low = name.toLowerCase();
    if (s.fixed > SAFE_IV && SAFETY.some((w) => low.includes(w))) {
      out.push(rec("safe", s.a, {
        ga: s.a, sev: "warn", save: 0, safety: true,
        finding: oneStop(t("„{name}“ sendet nur alle {cycle}.", { name, cycle: fAge(s.fixed) })),
        advice: t("Fällt der Sender aus, merkt der Empfänger das erst spät. Zyklus auf ≤ 10 Minuten verkürzen und im Empfänger eine passende Überwachungszeit setzen."),
      }));
    }
    const reads = s.R / d;
    if (reads > 200) {
      out.push(rec("poll", s.a, {
        ga: s.a, sev: "warn", save: 2 * reads,
        finding: t("{n} Leseanfragen pro Tag von {senders}; jede erzeugt zusätzlich eine Antwort.", { n: n0(reads), senders: readers(R, s).join(", ") }),
        advice: t("Den Status vom Gerät aktiv senden lassen (bei Änderung) und das Abfragen in Visualisierung/Logik abschalten. Leseanfragen können außerdem Logiken auslösen."),
      }));
    }
  }
  if (R.n > LOAD_MIN) {
    for (const p of R.paStat.values()) {
      const share = p.n / R.n;
      if (share <= LOAD_SHARE) continue;
      const who = `${p.pa} ${(devices[p.pa] && devices[p.pa].name) || ""}`.trim();
      out.push(rec("load", p.pa, {
        pa: p.pa, sev: "warn", save: 0,
        finding: t("{who} verursacht {share} % aller Telegramme.", { who, share: n0(share * 100) }),
        advice: t("Sendeverhalten dieses Geräts prüfen (Zykluszeiten, Schwellen, Anzahl genutzter Objekte)."),
      }));
    }
  }
  const rank = (r) => (r.sev === "warn" ? 0 : 1);
  return out.sort((x, y) => rank(x) - rank(y) || y.save - x.save);
}

// Recommendations without a status (the navigation badge).
export function openRecCount(recs, notes) {
  return recs.filter((r) => !(notes && notes[r.key] && notes[r.key].st)).length;
}

// The note after a change: merged, `at` = now; when the status changes, `stAt` = the later of now
// and the last telegram, the moment the change counts from (editing the note text keeps it).
export function mergeNote(old, patch, now, lastT = 0) {
  const prev = old || {};
  const next = { ...prev, ...patch, at: now };
  if ("st" in patch && (patch.st || null) !== (prev.st || null)) next.stAt = Math.max(now, lastT);
  return next;
}

// Effect of a recommendation marked done, measured from the time the status was set:
// null (nothing to show), {pending: true}, or {before, after, p, better, weak} in telegrams/day.
export function recEffectOf(R, r, note) {
  if (!r.ga || !note || note.st !== "ok") return null;
  const at = note.stAt ?? note.at;
  if (at == null) return null;
  const before = ratePerDay(R, r.ga, at - 7 * DAY, at);
  if (before == null) return null;
  const after = ratePerDay(R, r.ga, at, recEnd(R));
  if (after == null) return { pending: true };
  const p = before > 0 ? (Math.abs(after - before) / before) * 100 : 0;
  return { before, after, p, better: after < before, weak: after >= 0.9 * before };
}
