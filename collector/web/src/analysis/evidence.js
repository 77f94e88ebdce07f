// Evidence and remedy texts of deviations: length mismatches with their alternative readings,
// the responder that should answer a read request, and the remedy of every category (HTML).
import { t } from "../shell/t.js";
import { esc, fNum, p2, tg } from "../shell/format.js";

const AKTOR = /aktor|actuator|schalt|dimm|jalousie|heizungsaktor|rollladen|\b(JA|DA)\d|\b(AKS|AKD|AKH|JAL)/i;
const STATUS = /status|rückmeld|feedback|zustand/i;
const DUMMY = /dummy/i;

export const sizeLabel = (n) => (n === 0 ? t("1 Bit (wie ein Schaltbefehl)") : t("{n} Byte", { n }));

// Other ways to read a payload whose length does not fit its type. codec: hexBytes, dec9.
export function altDecodes(row, codec) {
  if (row.sm != null) {
    const v = row.sm;
    return [v & 1 ? t("als Schaltwert: Ein / 1") : t("als Schaltwert: Aus / 0"), t("als Zahl: {v}", { v })];
  }
  const b = codec.hexBytes(row.raw || "");
  const dv = new DataView(Uint8Array.from(b).buffer);
  switch (b.length) {
    case 1:
      return [
        t("1 Byte: {v} ({p} %)", { v: b[0], p: Math.round((b[0] * 100) / 255) }),
        t("1 Byte vorzeichenbehaftet: {v}", { v: dv.getInt8(0) }),
      ];
    case 2: {
      const out = [];
      const f = codec.dec9(b);
      if (!Number.isNaN(f)) out.push(t("2-Byte-Gleitkomma: {v}", { v: fNum(f) }));
      out.push(t("2 Byte vorzeichenlos: {v}", { v: dv.getUint16(0) }), t("2 Byte vorzeichenbehaftet: {v}", { v: dv.getInt16(0) }));
      return out;
    }
    case 3:
      return [
        t("Uhrzeit: {h}:{m}:{s}", { h: p2(b[0] & 31), m: p2(b[1] & 63), s: p2(b[2] & 63) }),
        t("Datum: {d}.{m}.", { d: p2(b[0] & 31), m: p2(b[1] & 15) }),
        t("RGB: #{hex}", { hex: b.map((x) => x.toString(16).padStart(2, "0")).join("").toUpperCase() }),
      ];
    case 4:
      return [
        t("4-Byte-Gleitkomma: {v}", { v: fNum(dv.getFloat32(0)) }),
        t("4 Byte vorzeichenlos: {v}", { v: dv.getUint32(0) }),
        t("4 Byte vorzeichenbehaftet: {v}", { v: dv.getInt32(0) }),
      ];
    case 14:
      return [t("Text: „{s}“", { s: String.fromCharCode(...b.filter((x) => x !== 0)) })];
    default:
      return [];
  }
}

// One line of evidence for a length mismatch.
// o: {type, expected, sender, received, raw, alts, okN, okSenders}
export function sizeInfo(o) {
  let s = t("ETS erwartet DPT {type} = {expected} · {sender} sendet aber {received}, Rohwert {raw}", {
    type: o.type, expected: sizeLabel(o.expected), sender: o.sender, received: sizeLabel(o.received), raw: o.raw,
  });
  if (o.alts && o.alts.length) s += t(" · mögliche Deutung: {alts}", { alts: o.alts.join(", ") });
  if (o.okN) s += t(" · {tel} von {senders} mit korrekter Länge", { tel: tg(o.okN), senders: o.okSenders.join(", ") });
  return s;
}

const hasDummy = (d) => DUMMY.test(`${d.product || ""}${d.productRef || ""}`);

// In the project, no extra address, with links, no placeholder product.
export function isRealDevice(pa, project) {
  const d = project && project.devices && project.devices[pa];
  return !!d && !d.tunnelOf && !!(d.links && d.links.length) && !hasDummy(d);
}

// Which responder of a read request should answer: {ideal, others, why}.
// writers: the senders that also write the address.
export function idealResponder(ga, pas, project, writers) {
  const devices = (project && project.devices) || {};
  const ranked = pas.map((pa) => {
    const d = devices[pa];
    if (!d) return { pa, score: -5, why: [t("nicht im ETS-Projekt")] };
    let score = 0;
    const why = [];
    if (d.tunnelOf || !(d.links && d.links.length) || hasDummy(d)) {
      score -= 3;
      why.push(t("Tunnel/Platzhalter (Visualisierung, Logik)"));
    }
    const link = (d.links || []).find((l) => l.ga === ga);
    if (link && link.send) {
      score += 3;
      why.push(t("GA ist dort die sendende Adresse des Objekts"));
    }
    if (AKTOR.test(`${d.product || ""} ${d.name || ""}`)) {
      score += 2;
      why.push(t("Aktor"));
    }
    if (link && STATUS.test(link.text || "")) {
      score += 1;
      why.push(t("Statusobjekt"));
    }
    if (writers && writers.has(pa)) {
      score += 1;
      why.push(t("sendet den Zustand auch selbst"));
    }
    return { pa, score, why };
  });
  ranked.sort((x, y) => y.score - x.score);
  const sure = ranked.length > 1 ? ranked[0].score > ranked[1].score : ranked.length === 1;
  return {
    ideal: sure ? ranked[0].pa : null,
    others: (sure ? ranked.slice(1) : ranked).map((r) => r.pa),
    why: ranked.length ? ranked[0].why.join(", ") : "",
  };
}

function devRef(pa, project) {
  const d = project && project.devices && project.devices[pa];
  return esc(d && d.name ? `${pa} ${d.name}` : pa);
}

// Remedy of a deviation as HTML. types: address -> parsed datapoint type; codec: DPT_SIZE.
export function devFix(d, project, types, codec) {
  const ref = (pa) => devRef(pa, project);
  const list = (pas) => (pas || []).map(ref).join(", ");
  switch (d.cat) {
    case "ga-unknown": {
      const real = (d.pas || []).filter((pa) => isRealDevice(pa, project));
      return real.length
        ? t("Ist die GA neu, einen aktuellen ETS-Export importieren. Wurde sie in der ETS gelöscht, {devices} neu programmieren.", { devices: list(real) })
        : t("Die GA kommt von einer Visualisierung, Logik oder einem Fremdsystem ({devices}). Dort entfernen, wenn sie nicht mehr gebraucht wird – oder in der ETS anlegen, damit sie dokumentiert ist.", { devices: list(d.pas) });
    }
    case "pa-unknown":
      return t("Gerät in der ETS anlegen (Visualisierungen und Server als Platzhalter) oder prüfen, ob ein Gerät mit falscher physikalischer Adresse programmiert ist.");
    case "pa-swap": {
      const tgt = project && project.devices && project.devices[d.target];
      return t("Entweder in der ETS die physikalische Adresse von „{name}“ auf {pa} ändern oder das Gerät mit {target} neu programmieren.", {
        name: esc((tgt && tgt.name) || d.target), pa: esc(d.pa), target: esc(d.target),
      });
    }
    case "unlinked":
      return t("In der ETS die GA mit dem passenden Objekt von {device} verknüpfen. Gehört sie dort nicht hin, {pa} neu programmieren (veralteter Stand im Gerät).", { device: ref(d.pa), pa: esc(d.pa) });
    case "unlinked-ph":
      return t("Kein Handlungsbedarf. Optional die Verknüpfungen im Platzhaltergerät pflegen, damit die Dokumentation vollständig ist.");
    case "size": {
      const ty = types && types.get(d.ga);
      const size = ty ? codec.DPT_SIZE[ty.main] : undefined;
      const label = size === 0 ? t("1 Bit") : t("{n} Byte", { n: size });
      return t("Im Sender {device} ist das Objekt für {ga} mit falschem Datentyp eingestellt. Dort auf {type} umstellen. Ist der Sender eine Visualisierung oder Logik (z. B. EIBPORT), den Datentyp der Variable bzw. des Bausteins anpassen.", {
        device: ref(d.pa), ga: esc(d.ga), type: `<b>${esc(t("DPT {type} ({size})", { type: ty ? ty.id : "?", size: label }))}</b>`,
      });
    }
    case "multi-resp":
      return d.ideal
        ? t("Nur {ideal} sollte antworten ({why}). Bei {others} in der ETS das Lese-Flag (L) des Objekts entfernen und neu programmieren.", {
          ideal: `<b>${ref(d.ideal)}</b>`, why: esc(d.why), others: list(d.others),
        })
        : t("Klären, welches Gerät den echten Zustand kennt (meist der Aktor), und bei allen anderen das Lese-Flag (L) entfernen.");
    case "hop":
      return t("Prüfen, ob {pa} physisch in einer anderen Linie angeschlossen ist (dann Adresse in ETS und Gerät korrigieren) oder ob ein Koppler/Router anders zählt als geplant.", { pa: ref(d.pa) });
    case "silent":
      return t("Sender prüfen (Busspannung, Anschluss, Parameter). Wurde das Senden bewusst abgestellt, als Behoben markieren.");
    case "range":
      return t("Datenpunkttyp in der ETS und Skalierung im Sender prüfen.");
    case "multi-writer":
      return t("Prüfen, ob alle Sender gewollt sind (z. B. Taster und Visualisierung). Ungewollte Sender entfernen.");
    case "no-dpt":
      return t("In der ETS den Datenpunkttyp der GA eintragen und neu exportieren – erst dann werden Werte korrekt angezeigt und geprüft.");
    case "never":
      return t("Bei langer Aufzeichnung: prüfen, ob diese GAs noch gebraucht werden, und Projektleichen in der ETS entfernen.");
    default:
      return "";
  }
}
