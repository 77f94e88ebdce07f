// Speed of the page's importers in node: a synthetic ETS project (10,000 group addresses,
// 2,000 devices, 30,000 links), parseCsv over 1,000,000 lines, and the ETS 6 password
// derivation through Web Crypto and through the plain-JS fallback.
// Run: cd collector/web && node --expose-gc ../../bench/web_import.mjs
import { createRequire } from "node:module";
import path from "node:path";

const web = path.resolve(process.cwd());
const req = createRequire(path.join(web, "package.json"));
const zip = await import(req.resolve("@zip.js/zip.js"));
const { DOMParser } = await import(req.resolve("@xmldom/xmldom"));
const { importKnxproj } = await import(path.join(web, "src/import/knxproj.js"));
const { parseCsv } = await import(path.join(web, "src/import/csv.js"));
const { ets6Password } = await import(path.join(web, "src/import/ets6.js"));
zip.configure({ useWebWorkers: false });

let peak = 0;
const sampler = setInterval(() => { peak = Math.max(peak, process.memoryUsage().heapUsed); }, 5);
async function measure(name, fn) {
  globalThis.gc?.();
  peak = process.memoryUsage().heapUsed;
  const base = peak;
  const t0 = performance.now();
  await fn();
  const ms = performance.now() - t0;
  peak = Math.max(peak, process.memoryUsage().heapUsed);
  console.log(`${name}: ${ms.toFixed(0)} ms, peak heap +${((peak - base) / 2 ** 20).toFixed(0)} MiB`);
}

function project() {
  const gas = [];
  for (let i = 0; i < 10000; i++) {
    gas.push(`<GroupAddress Id="P-0001-0_GA-${i}" Address="${i + 1}" Name="GA ${i}" DatapointType="DPST-9-1" />`);
  }
  const ranges = [];
  for (let r = 0; r < 100; r++) ranges.push(`<GroupRange Name="H${r}"><GroupRange Name="M">${gas.slice(r * 100, r * 100 + 100).join("")}</GroupRange></GroupRange>`);
  const devs = [];
  for (let d = 0; d < 2000; d++) {
    const objs = [];
    for (let k = 0; k < 15; k++) objs.push(`<ComObjectInstanceRef RefId="O-${k}" Text="Objekt ${k}" Links="GA-${(d * 15 + k) % 10000}" />`);
    devs.push(`<DeviceInstance Id="P-0001-0_DI-${d}" Address="${d % 250}" Name="Gerät ${d}" ProductRefId="M-0083_H-1_P-${d % 50}"><ComObjectInstanceRefs>${objs.join("")}</ComObjectInstanceRefs></DeviceInstance>`);
  }
  const lines = [];
  for (let l = 0; l < 8; l++) lines.push(`<Line Address="${l}" Name="L${l}"><Segment MediumTypeRefId="MT-0">${devs.slice(l * 250, l * 250 + 250).join("")}</Segment></Line>`);
  return `<KNX xmlns="http://knx.org/xml/project/21"><Project><Installations><Installation><Topology><Area Address="1">${lines.join("")}</Area></Topology><GroupAddresses><GroupRanges>${ranges.join("")}</GroupRanges></GroupAddresses></Installation></Installations></Project></KNX>`;
}

const w = new zip.ZipWriter(new zip.Uint8ArrayWriter());
await w.add("P-0001/0.xml", new zip.TextReader(project()));
const file = new File([await w.close()], "gross.knxproj");
const xml = new DOMParser();
await measure("importKnxproj 10,000 GAs / 2,000 devices / 30,000 links (xmldom)", async () => {
  const p = await importKnxproj(file, null, undefined, { zip, xml });
  if (Object.keys(p.gas).length !== 10000 || Object.keys(p.devices).length !== 2000) throw new Error("wrong project");
});

const lines = ["timestamp;src;dst;apci;raw_hex"];
const t0 = Date.UTC(2024, 0, 1);
for (let i = 0; i < 1000000; i++) {
  const t = new Date(t0 + i * 137).toISOString().replace("T", " ").replace("Z", "");
  lines.push(`${t};1.1.${i % 250};${i % 32}/${i % 8}/${i % 256};GroupValue_Write;${i % 3 ? "0x01" : "0c4c"}`);
}
const csv = lines.join("\n");
await measure("parseCsv 1,000,000 lines", () => {
  if (parseCsv(csv).length !== 1000000) throw new Error("wrong rows");
});

await measure("ets6Password through Web Crypto", () => ets6Password("test"));
await measure("ets6Password in plain JS", () => ets6Password("test", null));
clearInterval(sampler);
