// The sample plant "Beispielanlage EFH Muster": a small single-family house with 48 hours of
// simulated traffic that shows every kind of finding. Names here are data, not page texts.
import { parseDpt } from "../codec/dpt.js";
import { enc9v, encFloat32, hexOf } from "../codec/encode.js";

const KELLER = "Haus › Keller › Verteiler";
const MDT = "MDT technologies";
const DEVICES = [
  ["1.1.0", "Linienkoppler EG", "Linienkoppler LK", MDT, KELLER],
  ["1.2.0", "Linienkoppler OG", "Linienkoppler LK", MDT, KELLER],
  ["1.3.0", "Linienkoppler Außen", "Linienkoppler LK", MDT, KELLER],
  ["1.1.255", "IP-Schnittstelle", "IP Interface SCN-IP000.03", MDT, KELLER],
  ["1.1.10", "Schaltaktor EG", "Schaltaktor 16-fach AKS-1616.03", MDT, KELLER],
  ["1.1.11", "Jalousieaktor EG", "Jalousieaktor 8-fach JAL-0810.02", MDT, KELLER],
  ["1.1.12", "Heizungsaktor EG", "Heizungsaktor 8-fach AKH-0800.03", MDT, KELLER],
  ["1.1.20", "Taster Wohnen", "Glastaster II Smart", MDT, "Haus › EG › Wohnen"],
  ["1.1.21", "Taster Küche", "Glastaster II Smart", MDT, "Haus › EG › Küche"],
  ["1.1.22", "Präsenzmelder Flur", "Präsenzmelder 360° SCN-P360D3.01", MDT, "Haus › EG › Flur"],
  ["1.2.10", "Schaltaktor OG", "Schaltaktor 8-fach AKS-0816.03", MDT, "Haus › OG › Technik"],
  ["1.2.11", "Jalousieaktor OG", "Jalousieaktor 4-fach JAL-0410.02", MDT, "Haus › OG › Technik"],
  ["1.2.20", "Taster Schlafen", "Glastaster II Smart", MDT, "Haus › OG › Schlafen"],
  ["1.2.21", "Taster Bad", "Glastaster II Smart", MDT, "Haus › OG › Bad"],
  ["1.3.10", "Wetterstation", "Suntracer KNX-GPS", "Elsner Elektronik", "Haus › Außen › Dach"],
  ["1.3.11", "Energiezähler", "Energiezähler EZ-KNX", "Lingg & Janke", KELLER],
  ["1.3.12", "Binäreingang Fenster", "Binäreingang 4-fach BE-04000.02", MDT, "Haus › EG › Wohnen"],
];
const LINES = [["1.0", "Hauptlinie"], ["1.1", "Linie EG"], ["1.2", "Linie OG"], ["1.3", "Linie Außen & Technik"]];

// address, name, type, path, sending links, receiving links ([device, object text])
const GAS = [
  ["0/0/1", "Zentral Aus", "1.001", "Zentral", [], [["1.1.10", "Zentral"], ["1.2.10", "Zentral"]]],
  ["1/0/1", "Licht Wohnen Schalten", "1.001", "Licht › EG", [["1.1.20", "Taste 1 Schalten"]], [["1.1.10", "Kanal A Schalten"]]],
  ["1/0/2", "Licht Wohnen Status", "1.001", "Licht › EG", [["1.1.10", "Kanal A Status"]], [["1.1.20", "Taste 1 Status"]]],
  ["1/0/3", "Licht Küche Schalten", "1.001", "Licht › EG", [["1.1.21", "Taste 1 Schalten"]], [["1.1.10", "Kanal B Schalten"]]],
  ["1/0/4", "Licht Küche Status", "1.001", "Licht › EG", [["1.1.10", "Kanal B Status"]], []],
  ["1/0/5", "Licht Flur Schalten", "1.001", "Licht › EG", [["1.1.22", "Präsenz Ausgang Licht"]], [["1.1.10", "Kanal C Schalten"]]],
  ["1/0/6", "Licht Flur Status", "1.001", "Licht › EG", [["1.1.10", "Kanal C Status"]], []],
  ["1/0/10", "Licht Wohnen Dimmwert", "5.001", "Licht › EG", [["1.1.20", "Taste 2 Dimmwert"]], []],
  ["1/0/11", "Licht Wohnen Dimmwert Status", "5.001", "Licht › EG", [["1.1.10", "Kanal A Wert Status"]], []],
  ["1/1/1", "Licht Schlafen Schalten", "1.001", "Licht › OG", [["1.2.20", "Taste 1 Schalten"]], [["1.2.10", "Kanal A Schalten"]]],
  ["1/1/2", "Licht Schlafen Status", "1.001", "Licht › OG", [["1.2.10", "Kanal A Status"]], []],
  ["1/1/3", "Licht Bad Schalten", "1.001", "Licht › OG", [["1.2.21", "Taste 1 Schalten"]], [["1.2.10", "Kanal B Schalten"]]],
  ["1/1/4", "Licht Bad Status", "1.001", "Licht › OG", [["1.2.10", "Kanal B Status"]], []],
  ["2/0/1", "Jalousie Wohnen Auf/Ab", "1.008", "Beschattung › EG", [["1.1.20", "Taste 3 Jalousie"]], [["1.1.11", "Kanal A Auf/Ab"]]],
  ["2/0/3", "Jalousie Wohnen Position", "5.001", "Beschattung › EG", [], [["1.1.11", "Kanal A Position"]]],
  ["2/0/4", "Jalousie Wohnen Position Status", "5.001", "Beschattung › EG", [["1.1.11", "Kanal A Position Status"]], []],
  ["2/1/1", "Jalousie Schlafen Auf/Ab", "1.008", "Beschattung › OG", [["1.2.20", "Taste 3 Jalousie"]], [["1.2.11", "Kanal A Auf/Ab"]]],
  ["2/1/3", "Jalousie Schlafen Position Status", "5.001", "Beschattung › OG", [["1.2.11", "Kanal A Position Status"]], []],
  ["3/0/1", "Ist-Temperatur Wohnen", "9.001", "Heizung › EG", [["1.1.20", "Ist-Temperatur"]], []],
  ["3/0/2", "Soll-Temperatur Wohnen", "9.001", "Heizung › EG", [], [["1.1.20", "Sollwert"]]],
  ["3/0/3", "Stellwert Wohnen", "5.001", "Heizung › EG", [["1.1.20", "Stellgröße"]], [["1.1.12", "Kanal 1 Stellwert"]]],
  ["3/0/4", "Betriebsart Wohnen", "20.102", "Heizung › EG", [], [["1.1.20", "Betriebsart"]]],
  ["3/1/1", "Ist-Temperatur Bad", "9.001", "Heizung › OG", [["1.2.21", "Ist-Temperatur"]], []],
  ["3/1/2", "Soll-Temperatur Bad", "9.001", "Heizung › OG", [], [["1.2.21", "Sollwert"]]],
  ["3/1/3", "Stellwert Bad", "5.001", "Heizung › OG", [["1.2.21", "Stellgröße"]], [["1.1.12", "Kanal 2 Stellwert"]]],
  ["4/0/1", "Außentemperatur", "9.001", "Wetter", [["1.3.10", "Temperatur"]], []],
  ["4/0/2", "Windgeschwindigkeit", "9.005", "Wetter", [["1.3.10", "Wind"]], []],
  ["4/0/3", "Helligkeit Ost", "9.004", "Wetter", [["1.3.10", "Helligkeit Ost"]], []],
  ["4/0/4", "Regen", "1.005", "Wetter", [["1.3.10", "Regen"]], []],
  ["4/0/6", "Uhrzeit", "10.001", "Wetter", [["1.3.10", "Uhrzeit"]], []],
  ["5/0/1", "Wirkleistung Haus", "14.056", "Energie", [["1.3.11", "Wirkleistung"]], []],
  ["5/0/2", "Zählerstand Bezug", "13.013", "Energie", [["1.3.11", "Zählerstand"]], []],
  ["6/0/1", "Fenster Wohnen", "1.019", "Sicherheit", [["1.3.12", "Eingang A"]], []],
  ["6/0/2", "Fenster Bad", "", "Sicherheit", [["1.3.12", "Eingang B"]], []],
  ["7/0/1", "Szene Wohnen", "17.001", "Szenen", [["1.1.20", "Szene"]], []],
];

export const DEMO_PLANT = {
  plantName: "Beispielanlage EFH Muster",
  place: "Musterstraße 1, Musterstadt",
  iface: { host: "", port: 3671, mode: "busmon" },
};

export function demoProject(now = Date.now()) {
  const devices = {};
  for (const [pa, name, product, manu, room] of DEVICES) {
    devices[pa] = { pa, line: pa.split(".").slice(0, 2).join("."), name, desc: "", productRef: "", manu, product,
      order: "", room, links: [] };
  }
  const gas = {};
  for (const [a, name, dpt, path, senders, receivers] of GAS) {
    const ranges = path.split(" › ");
    while (ranges.length < 2) ranges.push("");
    gas[a] = { a, name, desc: "", dptRaw: dpt, dpt: parseDpt(dpt)?.id ?? null, path, ranges,
      links: [...senders, ...receivers].map(([pa]) => pa), senders: senders.map(([pa]) => pa) };
    for (const [pa, text] of senders) devices[pa].links.push({ ga: a, text, send: true });
    for (const [pa, text] of receivers) devices[pa].links.push({ ga: a, text, send: false });
  }
  const lines = {};
  for (const [key, name] of LINES) {
    const [area, line] = key.split(".").map(Number);
    lines[key] = { key, area, line, name, medium: "TP",
      devices: Object.values(devices).filter((d) => d.line === key).length };
  }
  return {
    name: "Beispielanlage EFH Muster", source: "demo", file: "Beispieldaten", importedAt: now, exportedAt: null,
    etsVer: "Beispiel", schema: 0, gas, devices, lines, unassigned: 0,
    demoBus: {
      monitor: "1.1",
      hops: { "1.0": 5, "1.1": 6, "1.2": 4, "1.3": 4 },
      hopIssue: { pa: "1.3.12", got: 6 },
      repeats: { "1.0": 0.4, "1.1": 1.1, "1.2": 0.8, "1.3": 9.6 },
    },
  };
}

const MIN = 60000, HOUR = 3600000;

// Local wall-clock helpers over an injectable offset function (minutes east of UTC at a time).
function clock(offsetMin) {
  const local = (t) => new Date(t + offsetMin(t) * MIN);
  return {
    hourOf: (t) => {
      const d = local(t);
      return d.getUTCHours() + d.getUTCMinutes() / 60 + d.getUTCSeconds() / 3600 + d.getUTCMilliseconds() / 3600000;
    },
    weekday: (t) => ((local(t).getUTCDay() + 6) % 7) + 1,
    // The time of local midnight of the day of t plus `hours` of wall-clock time.
    at: (dayOf, hours) => {
      const d = local(dayOf);
      const wall = Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate()) + hours * HOUR;
      let t = wall - offsetMin(wall) * MIN;
      t = wall - offsetMin(t) * MIN;
      return t;
    },
    local,
  };
}

// The 48-hour recording ending at `now` rounded down to the minute. `offsetMin(t)` gives the local
// time zone's offset (the machine's by default).
export function demoTelegrams(now = Date.now(), offsetMin = (t) => -new Date(t).getTimezoneOffset()) {
  const end = Math.floor(now / MIN) * MIN;
  const start = end - 48 * HOUR;
  const c = clock(offsetMin);
  let state = 7;
  const rnd = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
  const rows = [];
  const add = (t, s, d, { a = "W", raw = "", sm = null } = {}) => rows.push({ t: Math.round(t), s, d, a, raw, sm });
  const short = (t, s, d, v) => add(t, s, d, { sm: v });
  const bytes = (t, s, d, raw) => add(t, s, d, { raw });
  const every = (step, fn) => {
    for (let r = 0; start + r <= end; r += step) fn(start + r, r);
  };
  const switchPair = (t, sender, cmd, actor, status, v) => {
    short(t, sender, cmd, v);
    short(t + 60 + rnd() * 90, actor, status, v);
  };

  every(300000, (t) => {
    const at = t + rnd() * 900;
    bytes(at, "1.3.10", "4/0/1", enc9v(11 + 6 * Math.sin(((c.hourOf(at) - 9) / 24) * 2 * Math.PI) + rnd() * 0.3));
  });
  every(30000, (t, r) => {
    const at = t + rnd() * 300;
    bytes(at, "1.3.10", "4/0/2", enc9v(Math.max(0, 2.2 + 1.5 * Math.sin(r / 5000000) + rnd() * 1.2)));
  });
  every(60000, (t) => {
    const at = t + rnd() * 500;
    const h = c.hourOf(at);
    const lux = h >= 6.5 && h < 19.5 ? Math.max(5, 40000 * Math.sin(((h - 6.5) / 13) * Math.PI) * (0.7 + rnd() * 0.3)) : 0;
    bytes(at, "1.3.10", "4/0/3", enc9v(lux));
  });
  every(60000, (t) => {
    const at = t + 50;
    const d = c.local(at);
    bytes(at, "1.3.10", "4/0/6",
      hexOf((c.weekday(at) << 5) | d.getUTCHours(), 1) + hexOf(d.getUTCMinutes(), 1) + "00");
  });
  every(30000, (t) => {
    const at = t + rnd() * 200;
    const h = c.hourOf(at);
    const w = 350 + (h >= 6 && h < 22 ? rnd() * 900 : rnd() * 120) + (h >= 11 && h < 13 ? 2200 : 0);
    bytes(at, "1.3.11", "5/0/1", encFloat32(w));
  });
  let meter = 18234.2;
  every(900000, (t) => {
    meter += 0.18 + rnd() * 0.3;
    bytes(t + 120, "1.3.11", "5/0/2", hexOf(Math.round(meter), 4));
  });
  every(600000, (t, r) => {
    bytes(t + rnd() * 2000, "1.1.20", "3/0/1", enc9v(21.2 + 0.5 * Math.sin(r / 7000000) + rnd() * 0.1));
    if (r <= 31 * HOUR + 17 * MIN) bytes(t + 3000 + rnd() * 2000, "1.2.21", "3/1/1", enc9v(22.6 + 0.6 * Math.sin(r / 9000000)));
    bytes(t + 9000, "1.1.20", "3/0/3", hexOf(Math.round(255 * Math.max(0, 0.3 + 0.25 * Math.sin(r / 6000000))), 1));
    bytes(t + 9500, "1.2.21", "3/1/3", hexOf(Math.round(255 * Math.max(0, 0.45 + 0.2 * Math.sin(r / 8000000))), 1));
  });

  for (let day = 0; day < 3; day++) {
    const base = c.at(start, 0) + day * 24 * HOUR + HOUR * 2; // a time inside the day, away from midnight
    const at = (h) => c.at(base, h);
    const kitchen = at(6.5) + rnd() * 20 * MIN;
    switchPair(kitchen, "1.1.21", "1/0/3", "1.1.10", "1/0/4", 1);
    switchPair(kitchen + 25 * MIN, "1.1.21", "1/0/3", "1.1.10", "1/0/4", 0);
    const down = at(7.25);
    short(down, "1.1.20", "2/0/1", 0);
    for (let k = 1; k <= 4; k++) bytes(down + k * 9000, "1.1.11", "2/0/4", hexOf(Math.round(255 - k * 63.75), 1));
    const bedBlind = at(7.4);
    short(bedBlind, "1.2.20", "2/1/1", 0);
    bytes(bedBlind + 40000, "1.2.11", "2/1/3", "00");
    const living = at(17.5) + rnd() * 30 * MIN;
    switchPair(living, "1.1.20", "1/0/1", "1.1.10", "1/0/2", 1);
    bytes(living + 400, "1.1.20", "1/0/10", "b2");
    bytes(living + 900, "1.1.10", "1/0/11", "b2");
    const livingOff = at(22.8) + rnd() * 30 * MIN;
    switchPair(livingOff, "1.1.20", "1/0/1", "1.1.10", "1/0/2", 0);
    bytes(livingOff + 900, "1.1.10", "1/0/11", "00");
    const up = at(20.6);
    short(up, "1.1.20", "2/0/1", 1);
    for (let k = 1; k <= 4; k++) bytes(up + k * 9000, "1.1.11", "2/0/4", hexOf(Math.round(k * 63.75), 1));
    switchPair(at(22.2), "1.2.20", "1/1/1", "1.2.10", "1/1/2", 1);
    switchPair(at(23.1), "1.2.20", "1/1/1", "1.2.10", "1/1/2", 0);
    switchPair(at(6.9), "1.2.21", "1/1/3", "1.2.10", "1/1/4", 1);
    switchPair(at(7.2), "1.2.21", "1/1/3", "1.2.10", "1/1/4", 0);
    for (let i = 0; i < 14; i++) {
      const p = at(7 + rnd() * 15);
      switchPair(p, "1.1.22", "1/0/5", "1.1.10", "1/0/6", 1);
      switchPair(p + 180000, "1.1.22", "1/0/5", "1.1.10", "1/0/6", 0);
    }
    for (const [t0, open] of [[at(10.3), true], [at(10.3) + 15 * MIN, false]]) {
      short(t0, "1.3.12", "6/0/1", open ? 1 : 0);
      bytes(t0 + 800, "1.1.20", "3/0/4", open ? "04" : "01");
      bytes(t0 + 1200, "1.1.20", "3/0/2", enc9v(open ? 7 : 21.5));
    }
    short(at(12.1), "1.3.12", "6/0/2", 1);
    short(at(12.4), "1.3.12", "6/0/2", 0);
  }

  // A visualisation that the project does not know.
  every(300000, (t) => short(t + 4000, "1.1.250", "0/0/9", 1));
  for (let t = start + 10 * MIN; t <= end; t += 1800000) {
    add(t, "1.1.250", "1/0/2", { a: "R" });
    add(t + 35, "1.1.10", "1/0/2", { a: "A", sm: 0 });
    add(t + 61, "1.1.20", "1/0/2", { a: "A", sm: 0 });
  }
  bytes(start + 20 * HOUR, "1.1.250", "3/0/2", "16");
  bytes(start + 20 * HOUR + 300000, "1.1.250", "3/0/2", "15");
  bytes(start + 26 * HOUR, "1.1.250", "14/7/200", "01");
  // An implausible outdoor temperature and a device from a foreign line.
  bytes(start + 39 * HOUR + 25000, "1.3.10", "4/0/1", enc9v(670.7));
  for (let t = start + HOUR; t <= end; t += 4 * HOUR) short(t, "15.15.20", "11/1/53", 0);

  return rows.filter((r) => r.t >= start && r.t <= end).sort((x, y) => x.t - y.t);
}
