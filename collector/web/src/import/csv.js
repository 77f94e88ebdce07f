// Reading a recording from a CSV file.
import { t } from "../shell/t.js";
import { importError } from "./error.js";

const COLUMNS = {
  time: ["timestamp", "zeit", "time"],
  src: ["src", "quelle", "source"],
  dst: ["dst", "ziel", "destination"],
  type: ["apci", "typ", "type", "service"],
  raw: ["raw_hex", "raw", "rohwert", "data"],
};
const TIME = /(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?/;

// Recording rows {t, s, d, a, raw, sm} sorted by time; times are local.
export function parseCsv(text) {
  // A byte-order mark (as spreadsheet programs write it) is not part of the header.
  const lines = text.replace(/^\uFEFF/, "").split("\n");
  const headerLine = (lines[0] ?? "").replace(/\r$/, "");
  const header = headerLine.toLowerCase().split(/[;,]/).map((c) => c.trim());
  const sep = headerLine.includes(";") && !headerLine.includes(",") ? ";" : ",";
  const col = {};
  for (const [k, names] of Object.entries(COLUMNS)) col[k] = header.findIndex((c) => names.includes(c));
  if (col.time < 0 || col.src < 0 || col.dst < 0) {
    throw importError(t("Unbekanntes CSV-Format. Erwartet werden Spalten wie timestamp, src, dst, apci, raw_hex."));
  }
  const rows = [];
  // Local time of each hour, converted once: the zone's offset changes only at whole hours.
  const hours = new Map();
  for (let i = 1; i < lines.length; i++) {
    const line = lines[i].endsWith("\r") ? lines[i].slice(0, -1) : lines[i];
    if (!line.trim()) continue;
    const cells = line.split(sep);
    const m = TIME.exec(cells[col.time] ?? "");
    if (!m) continue;
    const ms = m[7] ? Number(m[7].slice(0, 3).padEnd(3, "0")) : 0;
    const hourKey = m[1] + m[2] + m[3] + m[4];
    let hour = hours.get(hourKey);
    if (hour === undefined) {
      hour = new Date(+m[1], m[2] - 1, +m[3], +m[4]).getTime();
      hours.set(hourKey, hour);
    }
    const time = hour + m[5] * 60000 + m[6] * 1000 + ms;
    if (Number.isNaN(time)) continue;
    const type = col.type >= 0 ? (cells[col.type] ?? "").toLowerCase() : "";
    const a = type.includes("response") || type.includes("antwort") ? "A" : type.includes("read") ? "R" : "W";
    const payload = col.raw >= 0 ? (cells[col.raw] ?? "").trim() : "";
    let raw = payload.toLowerCase(), sm = null;
    if (/^0x/i.test(payload)) {
      sm = (parseInt(payload.slice(2), 16) || 0) & 63;
      raw = "";
    }
    rows.push({ t: time, s: (cells[col.src] ?? "").trim(), d: (cells[col.dst] ?? "").trim(), a, raw, sm });
  }
  return rows.sort((x, y) => x.t - y.t);
}
