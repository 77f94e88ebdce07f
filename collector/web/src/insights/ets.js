// ETS reconciliation: what the bus says about each group address (payload length, values,
// senders), a guessed datapoint type, and proposals for the project: a missing or contradicting
// type, an address missing from the project, a name that promises another kind of value.
import { t } from "../shell/t.js";
import { fNum, tg } from "../shell/format.js";
import { DPT_SIZE, parseDpt } from "../codec/dpt.js";
import { dec9 } from "../codec/decode.js";

// A whole word: no letter or digit on either side (any script, so "weiß" is a word).
const wd = (w) => `(?<![\\p{L}\\p{N}])(?:${w})(?![\\p{L}\\p{N}])`;
const re = (src) => new RegExp(src, "iu");

// Function words tested in this order against an address name (data: German names).
export const ETS_WORDS = [
  { re: re("farbtemp"), dpt: "7.600", fn: "Farbtemperatur", strong: false },
  { re: re(`temperatur|${wd("temp")}|°c`), dpt: "9.001", fn: "Temperatur", strong: true },
  { re: re("sollwert|istwert"), dpt: "9.001", fn: "Temperatur", strong: false },
  { re: re(`feuchte|${wd("rh")}`), dpt: "9.007", fn: "Luftfeuchte", strong: true },
  { re: re("co2|ppm"), dpt: "9.008", fn: "CO₂", strong: true },
  { re: re(`${wd("lux")}|beleuchtungsstärke`), dpt: "9.004", fn: "Helligkeit", strong: true },
  { re: re("wind"), dpt: "9.005", fn: "Windgeschwindigkeit", strong: true },
  { re: re(`leistung|${wd("watt")}|${wd("kw")}`), dpt: "14.056", fn: "Leistung", strong: false },
  { re: re("energie|kwh|zählerstand"), dpt: "13.010", fn: "Energie", strong: false },
  { re: re(`${wd("strom")}|ampere`), dpt: "14.019", fn: "Strom", strong: false },
  { re: re(`spannung|${wd("volt")}`), dpt: "14.027", fn: "Spannung", strong: false },
  { re: re("szene"), dpt: "17.001", fn: "Szene", strong: true },
  { re: re("betriebsart|hvac"), dpt: "20.102", fn: "Betriebsart", strong: false },
  { re: re("uhrzeit"), dpt: "10.001", fn: "Uhrzeit", strong: false },
  { re: re("datum"), dpt: "11.001", fn: "Datum", strong: false },
  { re: re(`${wd("rgb")}(?!.*${wd("rot|grün|blau|weiß")})|farbe(?![\\p{L}\\p{N}])`), dpt: "232.600", fn: "Farbe", strong: false },
  { re: re("winkel"), dpt: "5.003", fn: "Winkel", strong: false },
  { re: re("position|wert|dimmwert|stellgr|ventil|%"), dpt: "5.001", fn: "Wert (%)", strong: false },
  { re: re("dimmen(?! ?wert)|heller|dunkler"), dpt: "3.007", fn: "Dimmen", strong: false },
  { re: re("alarm|störung|lastausfall"), dpt: "1.005", fn: "Alarm", strong: false },
  { re: re("sperr"), dpt: "1.003", fn: "Sperre", strong: false },
  { re: re("präsenz|bewegung|anwesen"), dpt: "1.018", fn: "Präsenz", strong: false },
  { re: re("fenster|kontakt"), dpt: "1.019", fn: "Fenster/Tür", strong: false },
  { re: re("stopp|schritt"), dpt: "1.007", fn: "Schritt/Stopp", strong: false },
  { re: re("auf/ab|aufab|jalousie|rollo|beschattung|fahren"), dpt: "1.008", fn: "Auf/Ab", strong: false },
  { re: re("schalten|ein/aus|einaus|steckdose"), dpt: "1.001", fn: "Schalten", strong: false },
];

// Function word by main type when no row has the exact type (data).
export const ETS_TYPE_WORD = { 1: "Schalten", 3: "Dimmen", 5: "Wert (%)", 9: "Messwert", 14: "Messwert", 17: "Szene", 20: "Betriebsart" };

export const ETS_KINDS = [
  { id: "dpt", title: t("Datenpunkttyp fehlt oder passt nicht"),
    why: t("Aus Datenlänge und Wertebereich auf dem Bus erkannt. Ein sicherer Vorschlag stützt sich zusätzlich auf die Bezeichnung oder eine eindeutige Datenlänge.") },
  { id: "missing", title: t("Gruppenadresse fehlt im ETS-Projekt"),
    why: t("Auf dem Bus aktiv, im Projekt nicht vorhanden. Die Bezeichnung ist ein Vorschlag aus Funktion und Sender – bitte anpassen.") },
  { id: "name", title: t("Bezeichnung passt nicht zur Funktion"),
    why: t("Die Bezeichnung lässt eine andere Art von Wert erwarten, als auf dem Bus ankommt.") },
];
const KIND_ORDER = { dpt: 0, missing: 1, name: 2 };

const mainOf = (dpt) => parseInt(dpt, 10) || 0;

// The first function-word row matching the name, or null.
export function etsWordOf(name) {
  const s = String(name || "");
  return ETS_WORDS.find((w) => w.re.test(s)) || null;
}

// The function word for a type id.
export function etsWordFor(dpt) {
  const row = ETS_WORDS.find((w) => w.dpt === dpt);
  if (row) return row.fn;
  return ETS_TYPE_WORD[mainOf(dpt)] || "Wert";
}

const SAMPLES = 400;

// What the bus carries on group address ga: {n, len, smVals, samples (distinct hex payloads among
// the first 400 value payloads), senders}, or null without value telegrams. Works on the interned
// rows of the analysis result R; the guess only asks for ranges, so each payload counts once.
export function etsObserve(R, ga) {
  const s = R.gaStat.get(ga);
  if (!s) return null;
  const { pid, typ, payKeys } = R;
  const idx = s.idx;
  let n = 0;
  let short = 0;
  let taken = 0;
  const smVals = [];
  const perLen = []; // telegrams per payload length
  const lens = []; // the lengths in first-seen order
  const first = [];
  const seen = new Set();
  for (let j = 0; j < idx.length; j++) {
    const i = idx[j];
    if (typ[i] === 1) continue;
    n++;
    const k = pid[i];
    if (k < 64) {
      short++;
      if (!smVals.includes(k)) smVals.push(k);
      continue;
    }
    const len = payKeys[k].length >> 1;
    if (perLen[len] === undefined) {
      perLen[len] = 0;
      lens.push(len);
    }
    perLen[len]++;
    if (taken < SAMPLES) {
      taken++;
      if (!seen.has(k)) {
        seen.add(k);
        first.push(payKeys[k]);
      }
    }
  }
  if (!n) return null;
  let len = 0;
  if (short * 2 < n) {
    let best = -1;
    for (const l of lens) {
      if (perLen[l] > best) {
        best = perLen[l];
        len = l;
      }
    }
  }
  const samples = len ? first.filter((h) => h.length >> 1 === len) : [];
  return { n, len, smVals, samples, senders: [...s.senders.keys()] };
}

// A 2-byte float as a sender writes it: the smallest exponent whose mantissa fits, so the
// mantissa uses its top bit unless the exponent is 0. Counters (7.x) rarely have this shape.
function normalised9(w) {
  const e = (w >> 11) & 15;
  let m = w & 0x7ff;
  if (w & 0x8000) m -= 2048;
  return e === 0 || m >= 1024 || m < -1024;
}

// A 4-byte float from its bits.
const F32 = new DataView(new ArrayBuffer(4));
const f32 = (w) => {
  F32.setUint32(0, w);
  return F32.getFloat32(0);
};

const range1 = (vals) => `${fNum(Math.min(...vals), 1)}–${fNum(Math.max(...vals), 1)}`;
const guess = (dpt, sure, why) => ({ dpt, sure, why });
const POSITION = /position|ventil|stellgr|dimmwert|helligkeitswert/i;

// Guessed datapoint type {dpt, sure, why} of an observation o under the address name, or null.
export function etsGuessDpt(o, name) {
  const low = String(name || "").toLowerCase();
  const w = etsWordOf(low);
  const wm = w ? mainOf(w.dpt) : 0;
  const f = w ? w.fn : "";
  // payloads of up to 4 bytes as one number each
  const words = o.len >= 1 && o.len <= 4 ? o.samples.map((h) => parseInt(h, 16)) : [];
  switch (o.len) {
    case 0: {
      const hi = Math.max(...o.smVals);
      if (hi <= 1) return wm === 1 ? guess(w.dpt, true, t("1 Bit, Bezeichnung „{f}“", { f })) : guess("1.001", true, t("1 Bit (Ein/Aus)"));
      if (hi <= 3) return guess("2.001", false, t("2 Bit (Zwangsführung)"));
      return guess(/jalousie|lamelle|rollo/.test(low) ? "3.008" : "3.007", wm === 3, t("4 Bit (Dimmen/Jalousie schrittweise)"));
    }
    case 1: {
      const vals = words;
      const hi = Math.max(...vals);
      if (wm === 17 || wm === 18) return guess(hi >= 128 ? "18.001" : "17.001", true, t("1 Byte, Bezeichnung „{f}“", { f: "Szene" }));
      if (wm === 20 && hi <= 4) return guess("20.102", true, t("1 Byte 0–4, Bezeichnung „{f}“", { f }));
      if (wm === 5) return guess(w.dpt, w.strong || w.dpt === "5.003" || POSITION.test(low), t("1 Byte, Bezeichnung „{f}“", { f }));
      return guess("5.xxx", false, t("1 Byte, Werte {min}–{max}, Art bitte festlegen (z. B. 5.001 Prozent, 5.010 Zähler)", { min: Math.min(...vals), max: hi }));
    }
    case 2: {
      const valid = words.filter((x) => x !== 0x7fff);
      if (!valid.length) return guess(wm === 9 ? w.dpt : "9.xxx", false, t("2-Byte-Gleitkomma, nur ungültige Werte (7FFF)"));
      const vals = valid.map((x) => dec9([x >> 8, x & 255]));
      const tidy = valid.every(normalised9);
      const r = range1(vals);
      const lo = Math.min(...vals);
      const hi = Math.max(...vals);
      if (wm === 9 && tidy) return guess(w.dpt, true, t("2-Byte-Gleitkomma {range}, Bezeichnung „{f}“", { range: r, f }));
      if (w && w.dpt === "7.600") return guess("7.600", true, t("2 Byte, Bezeichnung „{f}“", { f }));
      if ((tidy && lo >= 5 && hi <= 40 && !w) || wm === 9 || wm === 5) return guess("9.001", false, t("2-Byte-Gleitkomma {range}, typisch für Temperatur", { range: r }));
      if (tidy && lo >= 0 && hi <= 100 && low.includes("feucht")) return guess("9.007", false, t("2-Byte-Gleitkomma {range}, Luftfeuchte", { range: r }));
      if (tidy) return guess("9.xxx", false, t("2-Byte-Gleitkomma {range}, Art bitte festlegen", { range: r }));
      return guess("7.001", false, t("2 Byte ohne Vorzeichen"));
    }
    case 3:
      if (wm === 10 || wm === 11 || wm === 232) return guess(w.dpt, true, t("3 Byte, Bezeichnung „{f}“", { f }));
      return guess("232.600", false, t("3 Byte (Uhrzeit, Datum oder Farbe)"));
    case 4: {
      // plausible: every value zero or a normal float of magnitude 0.01 up to 10,000,000
      const plausible = words.every((x) => {
        const v = f32(x);
        const a = Math.abs(v);
        return v === 0 || (a >= 0.01 && a < 1e7);
      });
      if (wm === 14 && plausible) return guess(w.dpt, true, t("4-Byte-Gleitkomma, Bezeichnung „{f}“", { f }));
      if (wm === 13) return guess(w.dpt, true, t("4 Byte, Bezeichnung „{f}“", { f }));
      if (plausible) return guess("14.xxx", false, t("4-Byte-Gleitkomma, Art bitte festlegen"));
      return guess("13.xxx", false, t("4 Byte, Art bitte festlegen"));
    }
    case 14:
      return guess("16.001", true, t("14 Byte Text"));
    case 8:
      return guess("19.001", true, t("8 Byte Datum und Uhrzeit"));
    default:
      return null;
  }
}

const GA3 = /^(\d+)\/(\d+)\/(\d+)$/;

// Group addresses compared numerically by main, middle and sub group; other forms after them.
export function gaSort(a, b) {
  const x = GA3.exec(a);
  const y = GA3.exec(b);
  if (!x || !y) return (x ? -1 : y ? 1 : 0) || (a < b ? -1 : a > b ? 1 : 0);
  return x[1] - y[1] || x[2] - y[2] || x[3] - y[3];
}

const EXPECT = [
  { re: re(`${wd("schalten|ein/aus|einaus")}`), fn: "Schalten" },
  { re: re(`${wd("szene")}`), fn: "Szene" },
];

function proposalFor(R, project, a) {
  const o = etsObserve(R, a);
  if (!o) return null;
  const g = project.gas && project.gas[a];
  const name = g ? g.name || "" : "";
  const gs = etsGuessDpt(o, name);
  if (!gs) return null;
  const base = { ga: a, dpt: gs.dpt, sure: gs.sure };
  if (!g) {
    const word = etsWordFor(gs.dpt);
    const dev = project.devices && project.devices[o.senders[0]];
    const more = o.senders.length > 3 ? " …" : "";
    return {
      ...base, kind: "missing", name: dev && dev.name ? `${word} – ${dev.name}` : word,
      why: t("{guess}; {n}, gesendet von {senders}", { guess: gs.why, n: tg(o.n), senders: o.senders.slice(0, 3).join(", ") }) + more,
    };
  }
  const type = R.types && R.types.has(a) ? R.types.get(a) : parseDpt(g.dpt || g.dptRaw);
  if (!type) return { ...base, kind: "dpt", name, why: `${gs.why}; ${tg(o.n)}` };
  const size = DPT_SIZE[type.main];
  if (size != null && size !== o.len && mainOf(gs.dpt) !== type.main) {
    const len = o.len ? t("{n} Byte", { n: o.len }) : t("≤ 6 Bit");
    return { ...base, kind: "dpt", name, sure: true, cur: type.id, why: t("Im Projekt {type}, auf dem Bus aber {len}; {guess}", { type: type.id, len, guess: gs.why }) };
  }
  const ex = EXPECT.find((e) => e.re.test(name));
  const gm = mainOf(gs.dpt);
  if (!ex || o.len < 2 || gm === 17 || gm === 18) return null;
  const word = etsWordFor(gs.dpt);
  const rename = word !== "Wert" && !gs.dpt.endsWith("xxx");
  const why = t("Bezeichnung deutet auf „{expected}“, auf dem Bus aber {guess}", { expected: ex.fn, guess: gs.why });
  return {
    ...base, kind: "name", oldName: name, dpt: type.id, name: rename ? name.replace(ex.re, word) : name,
    why: rename ? why : why + t(" – Bezeichnung bitte selbst anpassen"),
  };
}

const cache = new WeakMap();

// Proposals for the project from the analysis result R (at most one per address), by kind and
// address. Cached per analysis and project.
export function etsSuggestions(R, project) {
  const p = project || {};
  const hit = cache.get(R.gaStat);
  if (hit && hit.project === p) return hit.list;
  const list = [];
  for (const a of R.gaStat.keys()) {
    if (!GA3.test(a)) continue;
    const s = proposalFor(R, p, a);
    if (s) list.push(s);
  }
  list.sort((x, y) => KIND_ORDER[x.kind] - KIND_ORDER[y.kind] || gaSort(x.ga, y.ga));
  cache.set(R.gaStat, { project: p, list });
  return list;
}
