import { test } from "node:test";
import assert from "node:assert/strict";
import * as zip from "@zip.js/zip.js";
import { importKnxproj } from "../src/import/knxproj.js";
import { ets6Password } from "../src/import/ets6.js";
import { buildKnxproj, fileOf, xml, EXPORTED } from "./fixtures/knxproj.mjs";

const NOW = Date.UTC(2024, 5, 1);
const env = { zip, xml, now: NOW };
const ETS6_TEST = "2+IIP7ErCPPKxFjJXc59GFx2+w/1VTLHjJ2duc04CYQ="; // "test" through the ETS 6 derivation

const load = async (opts, password, more = {}) => {
  const steps = [];
  const p = await importKnxproj(fileOf(await buildKnxproj(opts)), password, (s) => steps.push(s), { ...env, ...more });
  return { p, steps };
};
const rejects = async (promise, expected) => {
  await assert.rejects(promise, (e) => {
    for (const [k, v] of Object.entries(expected)) assert.equal(e[k], v, k);
    return true;
  });
};

test("the ETS 6 password derivation gives the known key for 'test', with and without Web Crypto", async () => {
  assert.equal(await ets6Password("test"), ETS6_TEST);
  assert.equal(await ets6Password("test", null), ETS6_TEST);
  assert.equal(await ets6Password("Pässwört€", null), await ets6Password("Pässwört€"));
});

test("every archive form gives the same project", async () => {
  const forms = [
    // fixture, password typed by the user, ETS generation, Web Crypto
    [{ schema: 21, form: "open" }, null, "ETS 6"],
    [{ schema: 20, form: "open" }, null, "ETS 5.7"],
    [{ schema: 14, form: "open" }, null, "ETS 5 oder älter"],
    [{ schema: 23, form: "inner" }, null, "ETS 6.2+"],
    [{ schema: 20, form: "zipcrypto", zipPassword: "geheim" }, "geheim", "ETS 5.7"],
    [{ schema: 22, form: "aes", zipPassword: ETS6_TEST }, "test", "ETS 6.1"],
    [{ schema: 21, form: "aes", zipPassword: ETS6_TEST }, "test", "ETS 6", { subtle: null }],
    [{ schema: 21, form: "zipcrypto", zipPassword: "as typed" }, "as typed", "ETS 6"],
    [{ schema: 20, form: "aes", zipPassword: ETS6_TEST }, "test", "ETS 5.7"],
    [{ schema: 21, form: "open", names: { master: "Daten/KNX_Master.XML", hardware: "m-0083/HARDWARE.xml", data: "p-0a1b/0.XML" } },
      null, "ETS 6"],
  ];
  for (const [opts, password, etsVer, more] of forms) {
    const what = JSON.stringify(opts);
    const { p, steps } = await load(opts, password, more);
    assert.equal(p.etsVer, etsVer, what);
    assert.equal(p.schema, opts.schema, what);
    assert.equal(p.name, "Haus & Hof", what);
    assert.equal(p.source, "ets");
    assert.equal(p.importedAt, NOW);
    assert.equal(p.exportedAt, EXPORTED.getTime(), what);
    assert.deepEqual(Object.keys(p.gas).sort(), ["0/0/1", "2/2/52", "2/2/53"], what);
    assert.deepEqual(p.gas["2/2/52"], {
      a: "2/2/52", name: "Licht Küche", desc: "Decke", dptRaw: "DPST-1-1", dpt: "1.001", path: "Licht › EG",
      ranges: ["Licht", "", "EG"], links: ["1.1.10"], senders: ["1.1.10"],
    }, what);
    // only the first address of an object sends; a link to an unknown address is dropped
    assert.deepEqual(p.gas["2/2/53"].senders, ["1.1.20"], what);
    assert.deepEqual(p.gas["2/2/53"].links.sort(), ["1.1.10", "1.1.20"], what);
    assert.equal(p.gas["2/2/53"].dpt, "1.xxx");
    assert.deepEqual(p.gas["0/0/1"].ranges, ["Heizung", ""]);
    const d = p.devices["1.1.10"];
    assert.deepEqual(d.links, [
      { ga: "2/2/52", text: "Kanal A Schalten", send: true },
      { ga: "2/2/53", text: "Kanal A Schalten", send: false },
      { ga: "0/0/1", text: "Kanal A Status", send: true },
    ], what);
    assert.equal(d.room, "Haus › EG › Küche", what);
    assert.equal(d.manu, "MDT technologies");
    assert.equal(d.product, 'Schaltaktor "AKS"');
    assert.equal(d.order, "AKS-1616.03");
    assert.equal(d.desc, "Verteiler <UV1>");
    // two tunnel addresses of the IP interface; the unnamed one is named after its owner
    assert.equal(p.devices["1.1.241"].name, "IP-Schnittstelle · Tunnel");
    assert.equal(p.devices["1.1.241"].tunnelOf, "1.1.255");
    assert.equal(p.devices["1.1.242"].name, "Tunnel Visu");
    assert.equal(p.devices["1.1.20"].name, 'Schaltaktor "AKS"', "unnamed device takes its product");
    assert.equal(p.devices["1.1.21"].name, "Gerät", "without name and product");
    assert.equal(Object.keys(p.devices).length, 6);
    // the empty device address and the unassigned device
    assert.equal(p.unassigned, 2, what);
    assert.deepEqual(p.lines["1.1"], { key: "1.1", area: 1, line: 1, name: "Linie EG", medium: "TP", devices: 6 }, what);
    assert.equal(p.lines["1.2"].medium, "RF");
    assert.equal(p.lines["1.3"].medium, "MT-9");
    const expectSteps = ["Archiv gelesen", ...(password ? ["Passwort wird geprüft"] : []),
      "Projektdaten werden ausgewertet", "Produktdaten werden gelesen"];
    assert.deepEqual(steps, expectSteps, what);
  }
});

test("a protected project without or with a wrong password asks again", async () => {
  const aes = await buildKnxproj({ schema: 21, form: "aes", zipPassword: ETS6_TEST });
  await rejects(importKnxproj(fileOf(aes), "", undefined, env),
    { message: "Dieses Projekt ist mit einem Passwort geschützt.", code: "PW", wrong: undefined });
  await rejects(importKnxproj(fileOf(aes), "Test", undefined, env),
    { message: "Das Passwort ist falsch. Bitte das Projektpasswort aus der ETS verwenden.", code: "PW", wrong: true });
  // ZipCrypto checks one byte of the password: some wrong ones pass that check and fail on the data.
  const zc = fileOf(await buildKnxproj({ schema: 20, form: "zipcrypto", zipPassword: "richtig" }));
  for (let i = 0; i < 200; i++) {
    await rejects(importKnxproj(zc, `falsch-${i}`, undefined, env), { code: "PW", wrong: true });
  }
});

test("a file that is no project leaves with the reason", async () => {
  const notProject = "„kaputt.knxproj“ ist keine ETS-Projektdatei. Bitte die .knxproj aus der ETS (Projekt exportieren) wählen.";
  const random = (n) => {
    const b = new Uint8Array(n);
    for (let i = 0, s = 1; i < n; i++) b[i] = (s = (s * 1103515245 + 12345) >>> 0) >>> 24;
    return b;
  };
  const good = await buildKnxproj({ schema: 21, form: "open" });
  const cases = [
    [random(5000), notProject],
    [random(100 * 1024 * 1024), notProject],
    [good.slice(0, good.length - 30), notProject],
    [new Uint8Array(0), notProject],
    [await buildKnxproj({ form: "open", names: { data: "P-0A1B/1.xml" } }),
      "Das sieht nicht nach einem ETS-Projekt aus: keine Projektdaten (P-…/0.xml) gefunden."],
    [await buildKnxproj({ form: "inner", names: { data: "1.xml" } }),
      "Im geschützten Projektarchiv wurde keine Projektdatei gefunden."],
    [await buildKnxproj({ form: "open", data: "<KNX><Project></KNX>" }), "Die Projektdatei ist kein gültiges XML."],
    [await buildKnxproj({ form: "aes", zipPassword: "x", data: "<KNX" }), "Die Projektdatei ist kein gültiges XML.", "x"],
  ];
  for (const [bytes, message, password] of cases) {
    await rejects(importKnxproj(fileOf(bytes, "kaputt.knxproj"), password, undefined, env), { message });
  }
});
