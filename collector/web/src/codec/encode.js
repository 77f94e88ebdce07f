// Encoding a value typed by the user into the payload to send.
import { t } from "../shell/t.js";
import { fNum, fPlain } from "./num.js";
import { HVAC, dptUnit } from "./dpt.js";

// The low `bytes` bytes of n (two's complement for negative n) as lower-case hex.
export function hexOf(n, bytes) {
  const mod = 2n ** BigInt(8 * bytes);
  return (((BigInt(Math.trunc(n)) % mod) + mod) % mod).toString(16).padStart(2 * bytes, "0");
}

// 2-byte float as hex: the smallest exponent whose mantissa fits into 12 bits.
export function enc9v(v) {
  for (let e = 0; e <= 15; e++) {
    const m = Math.round((v * 100) / 2 ** e);
    if (m >= -2048 && m <= 2047) return hexOf(((m < 0 ? 1 : 0) << 15) | (e << 11) | (m & 0x7ff), 2);
  }
  throw new Error(t("Wert zu groß"));
}

export function encFloat32(v) {
  const dv = new DataView(new ArrayBuffer(4));
  dv.setFloat32(0, v);
  return hexOf(dv.getUint32(0), 4);
}

const fail = (message) => ({ error: message });
const range = (min, max, unit = "") =>
  fail(unit ? t("{min} bis {max} {unit}", { min: fPlain(min), max: fPlain(max), unit })
    : t("{min} bis {max}", { min: fPlain(min), max: fPlain(max) }));

// Integer types: the accepted range of the rounded input and the payload size.
const INT_RANGE = {
  6: [-128, 127, 1],
  7: [0, 65535, 2],
  8: [-32768, 32767, 2],
  12: [0, 4294967295, 4],
  13: [-2147483648, 2147483647, 4],
  20: [0, 255, 1],
};
const FLOAT32_MAX = 3.4028234663852886e38;

// The input as a number: the first "," counts as ".", blank input is no number.
function readNumber(input) {
  const s = String(input ?? "").trim().replace(",", ".");
  return s === "" ? NaN : Number(s);
}

// {hex, label} or {error} for input under type (or null for a raw hex input).
export function encodeValue(type, input) {
  if (!type) {
    const hex = String(input ?? "").replace(/[^0-9a-fA-F]/g, "");
    if (!hex || hex.length % 2) return fail(t("Rohwert als Hex eingeben, z. B. 01 oder 0C 4C"));
    return { hex, label: t("Rohwert {hex}", { hex: hex.toUpperCase() }) };
  }
  if (type.main === 16) {
    const text = Array.from(String(input ?? "")).slice(0, 14).join("");
    let hex = "";
    for (const c of text) {
      const code = c.codePointAt(0);
      if (code > 0xff) return fail(t("Nur Zeichen bis U+00FF (Latin-1) möglich"));
      hex += hexOf(code, 1);
    }
    return { hex: hex.padEnd(28, "0"), label: `„${text}“` };
  }
  const x = readNumber(input);
  if (Number.isNaN(x)) return fail(t("Bitte eine Zahl eingeben"));
  const unit = dptUnit(type);
  const label = (v) => (unit ? `${fNum(v)} ${unit}` : fNum(v));
  const n = Math.round(x);
  switch (type.main) {
    case 5:
      if (type.id === "5.001") {
        if (!(x >= 0 && x <= 100)) return range(0, 100, "%");
        return { hex: hexOf(Math.round((x * 255) / 100), 1), label: label(x) };
      }
      if (type.id === "5.003") {
        if (!(x >= 0 && x <= 360)) return range(0, 360, "°");
        return { hex: hexOf(Math.round((x * 255) / 360), 1), label: label(x) };
      }
      if (!(n >= 0 && n <= 255)) return range(0, 255);
      return { hex: hexOf(n, 1), label: label(x) };
    case 8:
      if (type.id === "8.010") {
        // Hundredths of a percent on the bus.
        const h = Math.round(x * 100);
        if (!(h >= -32768 && h <= 32767)) return range(-327.68, 327.67, unit);
        return { hex: hexOf(h, 2), label: label(x) };
      }
    // falls through
    case 6:
    case 7:
    case 12:
    case 13: {
      const [min, max, bytes] = INT_RANGE[type.main];
      if (!(n >= min && n <= max)) return range(min, max);
      return { hex: hexOf(n, bytes), label: label(x) };
    }
    case 9:
      if (!(Math.abs(x) <= 670760)) return fail(t("Wert zu groß"));
      return { hex: enc9v(x), label: label(x) };
    case 14:
      if (!(Math.abs(x) <= FLOAT32_MAX)) return fail(t("Wert zu groß"));
      return { hex: encFloat32(x), label: label(x) };
    case 17:
      if (!(n >= 1 && n <= 64)) return fail(t("Szene 1 bis 64"));
      return { hex: hexOf(n - 1, 1), label: t("Szene {n}", { n }) };
    case 20: {
      if (!(n >= 0 && n <= 255)) return range(0, 255);
      const lbl = type.id === "20.102" ? HVAC[n] ?? t("Modus {v}", { v: n }) : t("Wert {v}", { v: n });
      return { hex: hexOf(n, 1), label: lbl };
    }
    default:
      return fail(t("Für diesen Datenpunkttyp gibt es noch keine Eingabe – bitte als Rohwert senden"));
  }
}
