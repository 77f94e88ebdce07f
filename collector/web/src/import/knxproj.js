// Reading an ETS project export (.knxproj) into the project document.
import { t } from "../shell/t.js";
import { gaToStr } from "../codec/addr.js";
import { parseDpt } from "../codec/dpt.js";
import { ets6Password } from "./ets6.js";
import { tagsOf } from "./xmltext.js";
import { importError } from "./error.js";

const MEDIA = { "MT-0": "TP", "MT-1": "PL", "MT-2": "RF", "MT-5": "IP" };

export function etsGeneration(schema) {
  if (schema >= 23) return "ETS 6.2+";
  if (schema === 22) return "ETS 6.1";
  if (schema === 21) return "ETS 6";
  if (schema === 20) return "ETS 5.7";
  return schema ? "ETS 5 oder älter" : "unbekannt";
}

const attr = (el, name) => el.getAttribute(name) || "";
const idTail = (id) => id.slice(id.lastIndexOf("_") + 1);
const baseName = (name) => name.slice(name.lastIndexOf("/") + 1).toLowerCase();

function childElements(el) {
  const out = [];
  for (let n = el.firstChild; n; n = n.nextSibling) if (n.nodeType === 1) out.push(n);
  return out;
}

// Names of the directly enclosing chain of elements named `names`, outermost first.
function enclosingNames(el, names) {
  const out = [];
  for (let p = el.parentNode; p && p.nodeType === 1 && names.has(p.localName); p = p.parentNode) {
    out.push(attr(p, "Name"));
  }
  return out.reverse();
}

// The group-address and link ids (ETS 5 `Send`/`Receive` children or the ETS 6 `Links` list) of one object.
function objectLinks(co) {
  const links = co.getAttribute("Links");
  if (links != null && links.trim()) return links.trim().split(/\s+/).map((id, i) => [id, i === 0]);
  const out = [];
  for (const el of co.getElementsByTagName("*")) {
    if (el.localName === "Send" || el.localName === "Receive") {
      out.push([attr(el, "GroupAddressRefId"), el.localName === "Send"]);
    }
  }
  return out;
}

// The project document from the parsed project data and the texts the archive gave besides.
export function readProject(doc, { manus, projectXml, products }) {
  const gas = {};
  const gaById = new Map();
  for (const el of doc.getElementsByTagName("GroupAddress")) {
    const raw = el.getAttribute("Address");
    if (raw == null || raw === "" || !/^\d+$/.test(raw.trim())) continue;
    const a = gaToStr(Number(raw));
    if (!gas[a]) {
      const ranges = enclosingNames(el, new Set(["GroupRange"]));
      const dptRaw = attr(el, "DatapointType");
      gas[a] = {
        a, name: attr(el, "Name"), desc: attr(el, "Description"), dptRaw, dpt: parseDpt(dptRaw)?.id ?? null,
        path: ranges.filter(Boolean).join(" › "), ranges, links: new Set(), senders: new Set(),
      };
    }
    gaById.set(idTail(attr(el, "Id")), a);
  }

  const rooms = new Map();
  const roomTags = new Set(["Space", "BuildingPart"]);
  for (const ref of doc.getElementsByTagName("DeviceInstanceRef")) {
    rooms.set(attr(ref, "RefId"), enclosingNames(ref, roomTags).filter(Boolean).join(" › "));
  }

  const devices = {};
  const lines = {};
  let unassigned = 0;
  for (const area of doc.getElementsByTagName("Area")) {
    const areaNo = attr(area, "Address");
    for (const lineEl of area.getElementsByTagName("Line")) {
      const lineNo = attr(lineEl, "Address");
      const key = `${areaNo}.${lineNo}`;
      const seg = lineEl.getElementsByTagName("Segment")[0];
      const mediumRef = attr(lineEl, "MediumTypeRefId") || (seg ? attr(seg, "MediumTypeRefId") : "");
      const line = {
        key, area: Number(areaNo), line: Number(lineNo), name: attr(lineEl, "Name"),
        medium: mediumRef ? MEDIA[mediumRef] ?? mediumRef : "TP", devices: 0,
      };
      lines[key] = line;
      for (const dev of lineEl.getElementsByTagName("DeviceInstance")) {
        const addr = attr(dev, "Address");
        if (!addr) {
          unassigned++;
          continue;
        }
        const pa = `${key}.${addr}`;
        const productRef = attr(dev, "ProductRefId");
        const manu = manus[productRef.slice(0, 6)] ?? "";
        const room = rooms.get(attr(dev, "Id")) ?? "";
        const d = { pa, line: key, name: attr(dev, "Name"), desc: attr(dev, "Description"), productRef, manu,
          product: "", order: "", room, links: [] };
        devices[pa] = d;
        line.devices++;
        for (const co of dev.getElementsByTagName("ComObjectInstanceRef")) {
          const text = attr(co, "Text") || attr(co, "FunctionText");
          for (const [id, send] of objectLinks(co)) {
            const a = gaById.get(idTail(id));
            if (!a) continue;
            d.links.push({ ga: a, text, send });
            gas[a].links.add(pa);
            if (send) gas[a].senders.add(pa);
          }
        }
        for (const extra of childElements(dev).filter((c) => c.localName === "AdditionalAddresses")) {
          for (const x of childElements(extra)) {
            const xa = attr(x, "Address");
            if (!xa || devices[`${key}.${xa}`]) continue;
            const xpa = `${key}.${xa}`;
            devices[xpa] = { pa: xpa, line: key, name: attr(x, "Name"), desc: attr(x, "Description"), productRef,
              manu, product: "", order: "", room, links: [], tunnelOf: pa };
            line.devices++;
          }
        }
      }
    }
  }
  for (const u of doc.getElementsByTagName("UnassignedDevices")) {
    unassigned += u.getElementsByTagName("DeviceInstance").length;
  }

  for (const d of Object.values(devices)) {
    const p = products[d.productRef];
    if (p) Object.assign(d, { product: p.text, order: p.order });
  }
  for (const d of Object.values(devices)) {
    if (d.name) continue;
    if (d.tunnelOf) {
      const owner = devices[d.tunnelOf];
      d.name = `${owner.name || owner.product || "Gerät"} · Tunnel`;
    } else {
      d.name = d.product || "Gerät";
    }
  }
  for (const g of Object.values(gas)) {
    g.links = [...g.links];
    g.senders = [...g.senders];
  }
  const info = projectXml ? tagsOf(projectXml, "ProjectInformation").next().value : null;
  return { name: info?.Name || "", gas, devices, lines, unassigned };
}

// `env`: {zip (zip.js), xml (a DOMParser), subtle (Web Crypto or null), now}; the page's own by default.
export async function importKnxproj(file, password, onStep = () => {}, env = {}) {
  const zip = env.zip ?? globalThis.zip;
  const xml = env.xml ?? new globalThis.DOMParser();
  const subtle = "subtle" in env ? env.subtle : globalThis.crypto?.subtle;
  const now = env.now ?? Date.now();
  const fileName = file.name || "";
  const readerOpts = { useWebWorkers: false };
  const read = (entry, pw) =>
    entry.getData(new zip.TextWriter(), { checkSignature: true, ...(pw != null ? { password: pw } : {}) });
  const notProject = () =>
    importError(t("„{name}“ ist keine ETS-Projektdatei. Bitte die .knxproj aus der ETS (Projekt exportieren) wählen.",
      { name: fileName }));

  let entries;
  try {
    entries = await new zip.ZipReader(new zip.BlobReader(file), readerOpts).getEntries();
  } catch {
    throw notProject();
  }
  onStep(t("Archiv gelesen"));

  let schema = 0;
  const manus = {};
  const master = entries.find((e) => baseName(e.filename) === "knx_master.xml");
  if (master) {
    const text = await read(master);
    const m = /xmlns="[^"]*\/xml\/project\/(\d+)"/.exec(text);
    if (m) schema = Number(m[1]);
    for (const a of tagsOf(text, "Manufacturer")) if (a.Id) manus[a.Id] = a.Name ?? "";
  }

  let data, projectXml = "", modified;
  const inner = entries.find((e) => /^p-[0-9a-f]+\.zip$/i.test(e.filename));
  if (inner) {
    let innerEntries;
    try {
      const blob = await inner.getData(new zip.BlobWriter(), { checkSignature: true });
      innerEntries = await new zip.ZipReader(new zip.BlobReader(blob), readerOpts).getEntries();
    } catch {
      throw notProject();
    }
    const e0 = innerEntries.find((e) => baseName(e.filename) === "0.xml");
    const eP = innerEntries.find((e) => baseName(e.filename) === "project.xml");
    if (!e0) throw importError(t("Im geschützten Projektarchiv wurde keine Projektdatei gefunden."));
    modified = e0.lastModDate;
    if (e0.encrypted) {
      if (!password) throw importError(t("Dieses Projekt ist mit einem Passwort geschützt."), { code: "PW" });
      onStep(t("Passwort wird geprüft"));
      const derived = () => ets6Password(password, subtle);
      const candidates = schema >= 21 ? [derived, () => password] : [() => password, derived];
      for (const candidate of candidates) {
        // Any failure with a candidate (wrong password, bad CRC, broken data) tries the next one.
        try {
          const pw = await candidate();
          data = await read(e0, pw);
          projectXml = eP ? await read(eP, eP.encrypted ? pw : null) : "";
          break;
        } catch {
          data = undefined;
        }
      }
      if (data === undefined) {
        throw importError(t("Das Passwort ist falsch. Bitte das Projektpasswort aus der ETS verwenden."),
          { code: "PW", wrong: true });
      }
    } else {
      data = await read(e0);
      projectXml = eP ? await read(eP) : "";
    }
  } else {
    const e0 = entries.find((e) => /^p-[0-9a-f]+\/0\.xml$/i.test(e.filename));
    if (!e0) throw importError(t("Das sieht nicht nach einem ETS-Projekt aus: keine Projektdaten (P-…/0.xml) gefunden."));
    const folder = e0.filename.slice(0, e0.filename.indexOf("/") + 1).toLowerCase();
    const eP = entries.find((e) => e.filename.toLowerCase() === folder + "project.xml");
    modified = e0.lastModDate;
    data = await read(e0);
    projectXml = eP ? await read(eP) : "";
  }

  onStep(t("Projektdaten werden ausgewertet"));
  let doc;
  try {
    doc = xml.parseFromString(data, "application/xml");
  } catch {
    doc = null;
  }
  if (!doc || !doc.documentElement || doc.getElementsByTagName("parsererror").length) {
    throw importError(t("Die Projektdatei ist kein gültiges XML."));
  }

  onStep(t("Produktdaten werden gelesen"));
  const refs = new Set();
  for (const el of doc.getElementsByTagName("DeviceInstance")) refs.add(attr(el, "ProductRefId"));
  const usedManus = new Set([...refs].map((r) => r.slice(0, 6).toUpperCase()));
  const products = {};
  for (const e of entries) {
    const m = /^(m-[0-9a-f]{4})\/hardware\.xml$/i.exec(e.filename);
    if (!m || !usedManus.has(m[1].toUpperCase())) continue;
    for (const p of tagsOf(await read(e), "Product")) {
      if (refs.has(p.Id)) products[p.Id] = { text: p.Text ?? "", order: p.OrderNumber ?? "" };
    }
  }

  const project = readProject(doc, { manus, projectXml, products });
  return {
    name: project.name || fileName.replace(/\.knxproj$/i, ""),
    source: "ets",
    file: fileName,
    importedAt: now,
    exportedAt: modified instanceof Date && !Number.isNaN(modified.getTime()) ? modified.getTime() : null,
    etsVer: etsGeneration(schema),
    schema,
    gas: project.gas,
    devices: project.devices,
    lines: project.lines,
    unassigned: project.unassigned,
  };
}
