// Decoding telegram payloads into display texts and numbers.
import { t } from "../shell/t.js";
import { fNum } from "./num.js";
import { BOOL_TXT, DAYS, DPT_SIZE, HVAC, dptUnit, parseDpt } from "./dpt.js";

// Pairs of hex digits as byte values; an odd last digit is ignored.
export function hexBytes(hex) {
  const out = [];
  for (let i = 0; i + 1 < hex.length; i += 2) out.push(parseInt(hex.substr(i, 2), 16));
  return out;
}

const hx2 = (b) => b.toString(16).padStart(2, "0");
const p2 = (n) => String(n).padStart(2, "0");

export function rawText(tel) {
  if (tel.sm != null) return "0x" + hx2(tel.sm & 255);
  if (!tel.raw) return "–";
  return hexBytes(tel.raw).map((b) => hx2(b).toUpperCase()).join(" ");
}

// 2-byte float; NaN for the invalid value 7FFF.
export function dec9(bytes) {
  const w = (bytes[0] << 8) | bytes[1];
  if (w === 0x7fff) return NaN;
  const e = (w >> 11) & 15;
  let m = w & 0x7ff;
  if (w & 0x8000) m -= 2048;
  return (m * 2 ** e) / 100;
}

const raw = (tel, flag) => ({ text: rawText(tel), num: null, [flag]: true });
const withUnit = (type, v, d) => {
  const u = dptUnit(type);
  return u ? `${fNum(v, d)} ${u}` : fNum(v, d);
};
const number = (type, v, d) => ({ text: withUnit(type, v, d), num: v });

function decodeShort(type, tel) {
  const v = tel.sm;
  switch (type.main) {
    case 1:
      return { text: (BOOL_TXT[type.id] || ["0", "1"])[v & 1], num: v & 1 };
    case 2:
      return { text: v & 2 ? t("Zwang {v}", { v: v & 1 }) : String(v & 1), num: v & 1 };
    case 3: {
      const step = v & 7;
      if (!step) return { text: t("Stopp"), num: null };
      return { text: `${v & 8 ? "+" : "–"} ${fNum(100 / 2 ** (step - 1), 1)} %`, num: null };
    }
    default:
      return raw(tel, "mismatch");
  }
}

function decodePayload(type, b, tel) {
  const dv = new DataView(Uint8Array.from(b).buffer);
  switch (type.main) {
    case 5: {
      const v = b[0];
      if (type.id === "5.001") return number(type, Math.round((v * 100) / 255), 0);
      if (type.id === "5.003") return number(type, Math.round((v * 360) / 255), 0);
      return number(type, v, 0);
    }
    case 6:
      return number(type, dv.getInt8(0), 0);
    case 7:
      return number(type, dv.getUint16(0), 0);
    case 8:
      // 8.010 counts hundredths of a percent.
      if (type.id === "8.010") return number(type, dv.getInt16(0) / 100, 2);
      return number(type, dv.getInt16(0), 0);
    case 12:
      return number(type, dv.getUint32(0), 0);
    case 13:
      return number(type, dv.getInt32(0), 0);
    case 9: {
      const v = dec9(b);
      if (Number.isNaN(v)) return { text: t("ungültig (7FFF)"), num: null };
      return number(type, v, 2);
    }
    case 14:
      return number(type, dv.getFloat32(0), 2);
    case 10: {
      const day = DAYS[b[0] >> 5];
      return { text: `${day ? day + " " : ""}${p2(b[0] & 31)}:${p2(b[1] & 63)}:${p2(b[2] & 63)}`, num: null };
    }
    case 11: {
      const y = b[2] & 127;
      return { text: `${p2(b[0] & 31)}.${p2(b[1] & 15)}.${y < 90 ? 2000 + y : 1900 + y}`, num: null };
    }
    case 16: {
      let s = "";
      for (const c of b) {
        if (!c) break;
        s += String.fromCharCode(c);
      }
      return { text: `„${s}“`, num: null };
    }
    case 17: {
      const n = (b[0] & 63) + 1;
      return { text: t("Szene {n}", { n }), num: n };
    }
    case 18: {
      const n = (b[0] & 63) + 1;
      return { text: b[0] & 128 ? t("Szene {n} speichern", { n }) : t("Szene {n} abrufen", { n }), num: null };
    }
    case 19:
      return { text: `${p2(b[2] & 31)}.${p2(b[1] & 15)}.${1900 + b[0]} ${p2(b[3] & 31)}:${p2(b[4])}`, num: null };
    case 20: {
      const v = b[0];
      if (type.id === "20.102") return { text: HVAC[v] ?? t("Modus {v}", { v }), num: v };
      return { text: t("Wert {v}", { v }), num: v };
    }
    case 232:
      return { text: "#" + b.map((x) => hx2(x).toUpperCase()).join(""), num: null, color: true };
    default:
      return raw(tel, "unknown");
  }
}

// Decode result {text, num, mismatch?, unknown?, color?} of telegram tel under type (or null).
export function decode(type, tel) {
  if (tel.a === "R") return { text: "", num: null };
  if (!type) return raw(tel, "unknown");
  try {
    if (tel.sm != null) return decodeShort(type, tel);
    const b = hexBytes(tel.raw || "");
    const size = DPT_SIZE[type.main];
    if (size === 0 || (size != null && size !== b.length)) return raw(tel, "mismatch");
    return decodePayload(type, b, tel);
  } catch {
    return raw(tel, "unknown");
  }
}

// The decode cache: per row the generation and result of the last decoding, and one value map
// shared by rows with the same type and payload. The analysis starts a new generation on every
// pass, because project types may have changed.
let decGen = 1;
const decVal = new Map();
const DEC_VAL_MAX = 200000;

export function newDecodeGeneration() {
  decGen++;
  decVal.clear();
  return decGen;
}

// Parsed type of group address ga in project, or null.
export function dptOf(project, ga) {
  const g = project && project.gas && project.gas[ga];
  if (!g) return null;
  if (g.dptObj !== undefined) return g.dptObj;
  return parseDpt(g.dpt || g.dptRaw);
}

// Decode result of a recording row under type, through the cache.
export function dec(row, type) {
  if (row._dg === decGen) return row._dv;
  const key = `${type ? type.id + "/" + type.main : "-"}|${row.a}|${row.sm ?? ""}|${row.raw}`;
  let v = decVal.get(key);
  if (!v) {
    if (decVal.size > DEC_VAL_MAX) decVal.clear();
    v = decode(type, row);
    decVal.set(key, v);
  }
  row._dg = decGen;
  row._dv = v;
  return v;
}
