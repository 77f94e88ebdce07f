// Datapoint types: parsing the type text of the project and the tables of sizes, units and names.
import { t } from "../shell/t.js";

// Payload bytes after the APCI per main type; 0 = the value travels in the short form.
export const DPT_SIZE = {
  1: 0, 2: 0, 3: 0, 4: 1, 5: 1, 6: 1, 7: 2, 8: 2, 9: 2, 10: 3, 11: 3, 12: 4, 13: 4, 14: 4, 15: 4,
  16: 14, 17: 1, 18: 1, 19: 8, 20: 1, 21: 1, 26: 1, 29: 8, 232: 3, 235: 6, 251: 6,
};

// Units appended to numbers; the list of ids also serves as input suggestions.
export const UNITS = {
  "5.001": "%", "5.003": "°", "5.004": "%", "7.002": "ms", "7.005": "s", "7.006": "min", "7.007": "h",
  "7.012": "mA", "7.013": "lx", "8.010": "%", "9.001": "°C", "9.002": "K", "9.003": "K/h", "9.004": "lx",
  "9.005": "m/s", "9.006": "Pa", "9.007": "%", "9.008": "ppm", "9.010": "s", "9.011": "ms", "9.020": "mV",
  "9.021": "mA", "9.022": "W/m²", "9.024": "kW", "9.025": "l/h", "9.026": "l/m²", "9.027": "°F",
  "9.028": "km/h", "12.1200": "l", "13.010": "Wh", "13.013": "kWh", "14.019": "A", "14.027": "V",
  "14.033": "Hz", "14.056": "W", "14.068": "°C", "14.076": "m³",
};

export const DPT_NAME = {
  1: t("Schalten (1 Bit)"), 2: t("Zwangsführung"), 3: t("Dimmen/Jalousie Schritt"),
  5: t("1 Byte vorzeichenlos"), 6: t("1 Byte vorzeichenbehaftet"), 7: t("2 Byte vorzeichenlos"),
  8: t("2 Byte vorzeichenbehaftet"), 9: t("2 Byte Gleitkomma"), 10: t("Uhrzeit"), 11: t("Datum"),
  12: t("4 Byte vorzeichenlos"), 13: t("4 Byte vorzeichenbehaftet"), 14: t("4 Byte Gleitkomma"),
  16: t("Text 14 Zeichen"), 17: t("Szenennummer"), 18: t("Szenensteuerung"), 19: t("Datum/Uhrzeit"),
  20: t("1 Byte Aufzählung"), 232: t("RGB"),
};

// Texts of the two states of 1-bit types, value 0 first.
export const BOOL_TXT = {
  "1.001": [t("Aus"), t("Ein")], "1.002": [t("Falsch"), t("Wahr")], "1.003": [t("Sperren"), t("Freigeben")],
  "1.005": [t("Kein Alarm"), t("Alarm")], "1.007": [t("Schritt –"), t("Schritt +")],
  "1.008": [t("Auf"), t("Ab")], "1.009": [t("Offen"), t("Geschlossen")], "1.010": [t("Stopp"), t("Start")],
  "1.011": [t("Inaktiv"), t("Aktiv")], "1.018": [t("Nicht belegt"), t("Belegt")],
  "1.019": [t("Geschlossen"), t("Offen")], "1.024": [t("Tag"), t("Nacht")], "1.100": [t("Kühlen"), t("Heizen")],
};

// Operating modes of 20.102 by value.
export const HVAC = [t("Auto"), t("Komfort"), t("Standby"), t("Nacht"), t("Frostschutz")];

// Weekdays of DPT 10 by value 1 to 7 (0 = no day).
export const DAYS = ["", t("Mo"), t("Di"), t("Mi"), t("Do"), t("Fr"), t("Sa"), t("So")];

// Type record {main, sub, id} from a type text of the project, or null.
export function parseDpt(text) {
  if (text == null) return null;
  const word = String(text).trim().split(/\s+/)[0];
  if (!word) return null;
  let m = /^DPST-(\d+)-(\d+)$/i.exec(word) || /^(\d+)\.(\d+)$/.exec(word);
  if (m) {
    const main = Number(m[1]);
    const sub = Number(m[2]);
    return { main, sub, id: `${main}.${String(sub).padStart(3, "0")}` };
  }
  m = /^DPT-(\d+)$/i.exec(word) || /^(\d+)$/.exec(word) || /^(\d+)\.x+$/.exec(word);
  if (m) {
    const main = Number(m[1]);
    return { main, sub: null, id: `${main}.xxx` };
  }
  return null;
}

export function dptUnit(type) {
  return (type && UNITS[type.id]) || "";
}
