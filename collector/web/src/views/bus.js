// The bus-quality view as HTML text: gaps, load and its trend, the before/after comparison, the
// top talkers and the routing counters.
// V: {R, project, notes, cmpAt, recs?, activity? (the activity chart's HTML), ifaceLabel?(host)}.
import { t } from "../shell/t.js";
import { esc, fAge, fD, fNum, fT, lineOf, p2 } from "../shell/format.js";
import { coverageStrip, coveragePct, covEnd, gapDur, ratePerDay } from "../analysis/index.js";
import { busRate, dayEnd, dayStarts, detectChanges, recEnd, recommendations } from "../insights/index.js";
import { gaChip, gaName } from "./chips.js";
import { hopTable, monSelect } from "./topo.js";

const n0 = (v) => fNum(Math.round(v), 0);
const dm = (ms) => { const d = new Date(ms); return `${p2(d.getDate())}.${p2(d.getMonth() + 1)}.`; };
const th = (cols) => `<thead><tr>${cols.map((c) => `<th>${esc(c)}</th>`).join("")}</tr></thead>`;
const pct = (before, after) => (before > 0 ? n0((Math.abs(after - before) / before) * 100) : null);
const changePill = (before, after) => {
  const p = pct(before, after);
  if (p == null) return `<span class="pill warn">${esc(t("neu"))}</span>`;
  return after < before ? `<span class="pill ok">−${esc(p)} %</span>` : `<span class="pill warn">+${esc(p)} %</span>`;
};
const recs = (V) => V.recs || recommendations(V.R, V.project);

// Local "YYYY-MM-DDThh:mm" for a date-and-time input.
export function localInput(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())}T${p2(d.getHours())}:${p2(d.getMinutes())}`;
}

// Before/after comparison at time `at`.
export function compareHtml(V, at) {
  const { R } = V;
  const first = R.n ? R.T[0] : 0;
  const end = recEnd(R);
  const before = busRate(R, first, at);
  const after = busRate(R, at, end);
  if (before == null || after == null) {
    return `<p class="muted">${esc(t("Für einen Vergleich braucht es auf beiden Seiten des Stichtags mindestens 30 Minuten Aufzeichnung."))}</p>`;
  }
  const p = pct(before, after);
  const change = p == null ? t("neu") : after < before ? `−${p} %` : `+${p} %`;
  const out = [`<div class="figs">`
    + `<div class="fig"><span>${esc(t("Vorher"))}</span><b>${esc(n0(before))}</b> ${esc(t("Telegramme/Tag"))}</div>`
    + `<div class="fig"><span>${esc(t("Nachher"))}</span><b>${esc(n0(after))}</b> ${esc(t("Telegramme/Tag"))}</div>`
    + `<div class="fig"><span>${esc(t("Veränderung"))}</span><b class="${after < before ? "ok" : "warn"}">${esc(change)}</b> ${esc(after < before ? t("weniger Buslast") : t("mehr Buslast"))}</div>`
    + `</div>`];
  const rows = [];
  for (const s of R.gaStat.values()) {
    if (s.n < 10) continue;
    const b = ratePerDay(R, s.a, first, at) ?? 0;
    const a = ratePerDay(R, s.a, at, end) ?? 0;
    if (Math.abs(a - b) >= 20) rows.push({ ga: s.a, b, a });
  }
  rows.sort((x, y) => Math.abs(y.a - y.b) - Math.abs(x.a - x.b));
  if (!rows.length) {
    out.push(`<p class="muted">${esc(t("Keine nennenswerten Veränderungen einzelner Gruppenadressen."))}</p>`);
  } else {
    out.push(`<table class="tbl">${th([t("GA"), t("Name"), t("vorher/Tag"), t("nachher/Tag"), t("Veränderung")])}<tbody>`
      + rows.slice(0, 15).map((r) => `<tr><td>${gaChip(V.project, r.ga)}</td><td>${esc(gaName(V.project, r.ga) || t("nicht in ETS"))}</td>`
        + `<td>${esc(n0(r.b))}</td><td>${esc(n0(r.a))}</td><td>${changePill(r.b, r.a)}</td></tr>`).join("")
      + `</tbody></table>`);
  }
  return out.join("");
}

// The comparison date: chosen, else the largest change, else the last recommendation marked
// done, else the middle day start, else the middle of the recording.
export function cmpDate(V) {
  const { R } = V;
  if (V.cmpAt != null) return V.cmpAt;
  const { changes } = detectChanges(R);
  if (changes.length) return changes[0].at;
  let done = null;
  const notes = V.notes || {};
  for (const r of recs(V)) {
    const n = notes[r.key];
    if (n && n.st === "ok") done = Math.max(done ?? -Infinity, n.stAt ?? n.at);
  }
  if (done != null) return done;
  const ds = dayStarts(R);
  if (ds.length >= 2) return ds[ds.length >> 1];
  return R.n ? (R.T[0] + R.T[R.n - 1]) / 2 : 0;
}

export function trendPanel(V) {
  const { R } = V;
  if (!R.n) return "";
  const at = cmpDate(V);
  const ds = dayStarts(R);
  const rates = ds.map((s, k) => busRate(R, s, dayEnd(ds, k)));
  const top = Math.max(1, ...rates.filter((r) => r != null));
  const bars = ds.map((s, k) => {
    const r = rates[k];
    const label = dm(s);
    const tip = r == null ? `${label}: ${t("zu wenig aufgezeichnet")}` : `${label}: ${t("{n} Telegramme/Tag", { n: n0(r) })}`;
    const h = r == null ? 100 : Math.max(3, (r / top) * 100);
    const cls = `bar${r == null ? " none" : ""}${at >= s && at < dayEnd(ds, k) ? " cur" : ""}`;
    return `<div class="${cls}" title="${esc(tip)}"><i style="height:${h.toFixed(1)}%"></i><span>${esc(label)}</span></div>`;
  }).join("");
  const { changes, days } = detectChanges(R);
  let list;
  if (changes.length) {
    list = changes.slice(0, 8).map((c) => `<div class="chg">${gaChip(V.project, c.ga)} ${esc(gaName(V.project, c.ga))} `
      + `<span>${esc(t("ab {date}", { date: dm(c.at) }))}</span> <span>${esc(t("{before} → {after}/Tag", { before: n0(c.before), after: n0(c.after) }))}</span> `
      + `${changePill(c.before, c.after)} <button data-cmpat="${esc(c.at)}">${esc(t("vergleichen"))}</button></div>`).join("");
  } else {
    list = `<p class="muted">${esc(days < 4
      ? t("Dauerhafte Veränderungen werden ab 4 Tagen mit je mindestens 2 Std. Aufzeichnung erkannt (bisher {n}).", { n: days })
      : t("Keine dauerhaften Veränderungen erkannt."))}</p>`;
  }
  return `<div class="panel"><h3>${esc(t("Veränderungen der Buslast"))} <small>${esc(t("je Tag, hochgerechnet auf die aufgezeichnete Zeit"))}</small></h3>`
    + `<div class="bars">${bars}</div>`
    + `<h4>${esc(t("Automatisch erkannte dauerhafte Veränderungen"))}</h4>${list}`
    + `<h4>${esc(t("Vorher/Nachher-Vergleich"))}</h4>`
    + `<label>${esc(t("Stichtag"))} <input type="datetime-local" id="cmpAt" value="${esc(localInput(at))}"></label>`
    + compareHtml(V, at) + `</div>`;
}

export function gapPanel(V) {
  const { R } = V;
  if (!R.n) return "";
  const p = coveragePct(R.coverage);
  const head = t("{p} % abgedeckt · {rec} von {span}", { p, rec: fAge(R.recMs), span: fAge(R.span) });
  let body;
  if (!R.gaps.length) body = `<p class="muted">${esc(t("Keine Lücken – die Aufzeichnung ist vollständig."))}</p>`;
  else {
    const rows = [...R.gaps].reverse().map((g) => {
      const cls = g.sleep ? "warn" : g.cause === "disconnect" || g.cause === "offline" ? "crit" : "mute";
      return `<tr><td>${esc(fT(g.from))}</td><td>${esc(g.open ? t("jetzt") : fT(g.to))}</td><td>${esc(gapDur(g))}</td><td><span class="pill ${cls}">${esc(g.reason)}</span></td></tr>`;
    });
    body = `<table class="tbl">${th([t("Von"), t("Bis"), t("Dauer"), t("Grund")])}<tbody>${rows.join("")}</tbody></table>`;
  }
  const sleep = R.gaps.some((g) => g.sleep)
    ? `<p class="callout">${esc(t("Lücken durch Ruhezustand entstehen, wenn der aufzeichnende Rechner schläft (typisch bei Notebooks im Akkubetrieb). Für Langzeitaufzeichnungen einen Rechner verwenden, der nicht in den Ruhezustand geht, oder den Ruhezustand bei Netzbetrieb deaktivieren."))}</p>` : "";
  return `<div class="panel"><h3>${esc(t("Aufzeichnung & Lücken"))}</h3><p>${esc(head)}</p>${coverageStrip(R, 14)}`
    + `<div class="covaxis"><span>${esc(fD(R.T[0]))}</span><span>${esc(fD(covEnd(R)))}</span></div>${body}${sleep}</div>`;
}

// {cls, label, why} for one of the top talkers.
export function talkerClass(s, first, share) {
  if (first) return { cls: first.safety ? "info" : "warn", label: first.safety ? t("prüfen") : t("optimierbar"), why: `${first.kind} – ${first.finding}` };
  const iv = fAge(s.medIv);
  if (s.cyclic && s.medIv < 60e3 && s.values.size > 3) return { cls: "warn", label: t("optimierbar"), why: t("alle {iv} — Sendeintervall oder Änderungsschwelle prüfen", { iv }) };
  if (s.cyclic && s.values.size <= 2) return { cls: "ok", label: t("erwartet"), why: t("zyklisch alle {iv}, Wert konstant — vermutlich Watchdog/Lebenszeichen", { iv }) };
  if (s.cyclic) return { cls: "ok", label: t("erwartet"), why: t("zyklisch alle {iv}", { iv }) };
  if (share > 0.05) return { cls: "crit", label: t("verdächtig"), why: t("hoher Anteil ohne erkennbaren Zyklus") };
  return { cls: "ok", label: t("erwartet"), why: t("ereignisbasiert") };
}

export function topTalkers(V) {
  const { R } = V;
  const firstRec = new Map();
  for (const r of recs(V)) if (r.ga && !firstRec.has(r.ga)) firstRec.set(r.ga, r);
  const top = [...R.gaStat.values()].sort((a, b) => b.n - a.n).slice(0, 12);
  const rows = top.map((s) => {
    const share = R.n ? s.n / R.n : 0;
    const c = talkerClass(s, firstRec.get(s.a), share);
    return `<tr><td>${gaChip(V.project, s.a)}</td><td>${esc(gaName(V.project, s.a) || t("nicht in ETS"))}</td><td>${esc(fNum(s.n, 0))}</td>`
      + `<td>${esc(fNum(share * 100, 1))} %</td><td><span class="pill ${c.cls}">${esc(c.label)}</span></td><td>${esc(c.why)}</td></tr>`;
  });
  return `<div class="panel"><h3>${esc(t("Größte Verursacher"))} <small>${esc(t("Einordnung: erwartet · optimierbar · verdächtig"))}</small></h3>`
    + `<table class="tbl">${th([t("GA"), t("Name"), t("Telegramme"), t("Anteil"), t("Einordnung"), t("Begründung")])}<tbody>${rows.join("")}</tbody></table></div>`;
}

function sourceLines(V) {
  const { R, project } = V;
  const per = new Map();
  for (const p of R.paStat.values()) per.set(lineOf(p.pa), (per.get(lineOf(p.pa)) || 0) + p.n);
  const list = [...per].sort((a, b) => b[1] - a[1]);
  const top = Math.max(1, ...list.map((x) => x[1]));
  return list.map(([l, n]) => {
    const name = (project && project.lines && project.lines[l] && project.lines[l].name) || t("nicht im ETS-Projekt");
    return `<div class="srcl"><b>${esc(l)}</b> <span>${esc(name)}</span> <span>${esc(fNum(n, 0))}</span>`
      + `<i class="hbar" style="width:${((n / top) * 100).toFixed(1)}%"></i><span>${esc(fNum((n / R.n) * 100, 1))} %</span></div>`;
  }).join("");
}

export function renderBus(V) {
  const { R, project } = V;
  const demo = !!(project && project.demoBus);
  const lead = t("Buslast, Verursacher und die Frage, ob Telegramme auf dem erwarteten Weg ankommen. Routingzähler und Wiederholungen liefert der Collector im Busmonitor-Modus")
    + (demo ? t("; in der Beispielanlage sind sie simuliert") : "") + ".";
  const perMin = R.recMs > 0 ? R.n / (R.recMs / 60e3) : 0;
  const load = R.n
    ? `<p>${esc(t("Ø {n} Telegramme pro Minute", { n: fNum(perMin, 1) }))}</p>${V.activity || ""}`
    : `<p class="muted">${esc(t("Keine Telegramme geladen."))}</p>`;
  return `<h2>${esc(t("Busqualität & Topologie"))}</h2><p class="lead">${esc(lead)}</p>`
    + gapPanel(V)
    + `<div class="cols2"><div class="panel"><h3>${esc(t("Buslast"))}</h3>${load}</div>`
    + `<div class="panel"><h3>${esc(t("Telegramme nach Quell-Linie"))}</h3>${sourceLines(V)}</div></div>`
    + trendPanel(V)
    + topTalkers(V)
    + `<div class="panel"><h3>${esc(t("Topologie & Routingzähler"))} <button class="help" data-help="hop" title="${esc(t("Erklärung"))}">?</button></h3>`
    + `<div class="acts"><button data-topo="open">${esc(t("Koppler-Lage anpassen"))}</button> ${monSelect(V)}</div>`
    + (project ? hopTable(V) : "") + `</div>`;
}
