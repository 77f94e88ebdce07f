import { test } from "node:test";
import assert from "node:assert/strict";
import {
  parseDpt, decode, encodeValue, enc9v, hexOf, rawText, dec9, dec, dptOf, newDecodeGeneration, gaToStr,
} from "../src/codec/index.js";

// Expected numbers go through the copy's own locale format, never through literals.
const nf = (d) => new Intl.NumberFormat("de-AT", { maximumFractionDigits: d });
const n2 = (v) => nf(2).format(v);
const n0 = (v) => nf(0).format(v);
const T = (id) => parseDpt(id);
const W = (raw) => ({ a: "W", raw, sm: null });
const S = (sm) => ({ a: "W", raw: "", sm });

test("parseDpt reads every form of the project's type texts", () => {
  const cases = [
    ["DPST-9-1", "9.001"], ["dpst-1-1", "1.001"], ["9.1", "9.001"], ["DPT-9", "9.xxx"], ["9.xxx", "9.xxx"],
    ["9", "9.xxx"], ["9.x", "9.xxx"], ["9.001 Temperatur", "9.001"], ["  232.600 ", "232.600"],
    ["abc", null], ["", null], [null, null], ["DPST-9", null], ["9.0a1", null],
  ];
  for (const [text, id] of cases) assert.equal(parseDpt(text)?.id ?? null, id, String(text));
  assert.deepEqual(parseDpt("DPST-5-1"), { main: 5, sub: 1, id: "5.001" });
  assert.deepEqual(parseDpt("DPT-5"), { main: 5, sub: null, id: "5.xxx" });
});

test("decode turns payloads into texts and numbers", () => {
  const cases = [
    // type, telegram, text, number, flag
    ["9.001", W("0c7c"), `${n2(22.96)} °C`, 22.96],
    ["9.001", W("0c4c"), `${n2(22)} °C`, 22],
    ["9.001", W("8a24"), `${n2(-30)} °C`, -30],
    ["9.001", W("7fff"), "ungültig (7FFF)", null],
    ["9.xxx", W("0c7c"), n2(22.96), 22.96],
    ["1.001", S(1), "Ein", 1], ["1.001", S(0), "Aus", 0], ["1.008", S(1), "Ab", 1], ["1.017", S(1), "1", 1],
    ["2.001", S(3), "Zwang 1", 1], ["2.001", S(1), "1", 1],
    ["3.007", S(0x0b), "+ 25 %", null], ["3.007", S(0x08), "Stopp", null],
    ["3.007", S(0x07), `– ${nf(1).format(1.6)} %`, null], ["3.007", S(0x09), "+ 100 %", null],
    ["5.001", W("ff"), "100 %", 100], ["5.001", W("80"), "50 %", 50], ["5.003", W("80"), "181 °", 181],
    ["5.010", W("2a"), "42", 42],
    ["6.001", W("ff"), "-1", -1], ["7.001", W("ffff"), n0(65535), 65535], ["7.002", W("03e8"), `${n0(1000)} ms`, 1000],
    ["8.001", W("fffe"), "-2", -2], ["8.010", W("04e2"), `${n2(12.5)} %`, 12.5], ["8.010", W("ff38"), `${n2(-2)} %`, -2],
    ["12.001", W("ffffffff"), n0(4294967295), 4294967295], ["13.013", W("ffffffff"), "-1 kWh", -1],
    ["14.056", W("43fa0000"), `${n2(500)} W`, 500],
    ["10.001", W("6e1e05"), "Mi 14:30:05", null], ["10.001", W("0e1e05"), "14:30:05", null],
    ["11.001", W("1f0c59"), "31.12.2089", null], ["11.001", W("01015a"), "01.01.1990", null],
    ["16.001", W("48616c6c6f00000000000000e400"), "„Hallo“", null],
    ["16.001", W("e4f6fc0000000000000000000000"), "„äöü“", null],
    ["17.001", W("00"), "Szene 1", 1], ["17.001", W("3f"), "Szene 64", 64],
    ["18.001", W("81"), "Szene 2 speichern", null], ["18.001", W("01"), "Szene 2 abrufen", null],
    ["19.001", W("7a051b0e1e000000"), "27.05.2022 14:30", null],
    ["20.102", W("01"), "Komfort", 1], ["20.102", W("07"), "Modus 7", 7], ["20.001", W("02"), "Wert 2", 2],
    ["232.600", W("ff8000"), "#FF8000", null, "color"],
    // payloads that contradict their type
    ["1.001", W("01"), "01", null, "mismatch"], ["9.001", S(1), "0x01", null, "mismatch"],
    ["5.001", W("0102"), "01 02", null, "mismatch"], ["9.001", W(""), "–", null, "mismatch"],
    // types without decoder
    ["15.000", W("01020304"), "01 02 03 04", null, "unknown"], ["4.001", W("41"), "41", null, "unknown"],
    ["99.001", W("01"), "01", null, "unknown"], [null, S(0x41), "0x41", null, "unknown"],
  ];
  for (const [id, tel, text, num, flag] of cases) {
    const r = decode(id && T(id), tel);
    const what = `${id} ${rawText(tel)}`;
    assert.equal(r.text, text, what);
    assert.equal(r.num, num, what);
    for (const f of ["mismatch", "unknown", "color"]) assert.equal(!!r[f], f === flag, `${what} ${f}`);
  }
  assert.deepEqual(decode(T("9.001"), { a: "R", raw: "", sm: null }), { text: "", num: null });
});

test("raw helpers", () => {
  assert.equal(rawText(W("0c4c")), "0C 4C");
  assert.equal(rawText(S(5)), "0x05");
  assert.equal(rawText(W("")), "–");
  assert.ok(Number.isNaN(dec9([0x7f, 0xff])));
  assert.equal(hexOf(-1, 1), "ff");
  assert.equal(hexOf(-2, 2), "fffe");
  assert.equal(hexOf(4294967295, 4), "ffffffff");
  assert.equal(gaToStr(4660), "2/2/52");
});

test("encodeValue builds payloads and refuses what does not fit", () => {
  const ok = [
    // type, input, hex, label
    ["9.001", "21,5", "0c33", `${n2(21.5)} °C`], ["9.001", "-1", "879c", `${n2(-1)} °C`],
    ["9.001", "670760", "7fff", `${n2(670760)} °C`],
    ["6.001", "-1", "ff", "-1"], ["8.001", "-2", "fffe", "-2"], ["7.001", "65535", "ffff", n2(65535)],
    ["8.010", "12,5", "04e2", `${n2(12.5)} %`], ["8.010", "-327.68", "8000", `${n2(-327.68)} %`],
    ["5.001", "100", "ff", "100 %"], ["5.001", "50", "80", "50 %"], ["5.003", "360", "ff", "360 °"],
    ["5.010", "255", "ff", "255"],
    ["12.001", "4294967295", "ffffffff", n2(4294967295)], ["13.001", "-2147483648", "80000000", n2(-2147483648)],
    ["14.056", "500", "43fa0000", `${n2(500)} W`],
    ["17.001", "64", "3f", "Szene 64"], ["17.001", "1", "00", "Szene 1"],
    ["20.102", "1", "01", "Komfort"], ["20.102", "9", "09", "Modus 9"], ["20.001", "3", "03", "Wert 3"],
    ["16.001", "Hallo", "48616c6c6f" + "00".repeat(9), "„Hallo“"],
    ["16.001", "Grüße aus Wien!", Buffer.from("Grüße aus Wien", "latin1").toString("hex"), "„Grüße aus Wien“"],
    ["16.001", "", "00".repeat(14), "„“"],
    [null, "0c 4c", "0c4c", "Rohwert 0C4C"],
  ];
  for (const [id, input, hex, label] of ok) {
    assert.deepEqual(encodeValue(id && T(id), input), { hex, label }, `${id} ${input}`);
  }
  const refused = [
    ["9.001", "670761", "Wert zu groß"], ["9.001", "", "Bitte eine Zahl eingeben"],
    ["9.001", "  ", "Bitte eine Zahl eingeben"], ["9.001", "abc", "Bitte eine Zahl eingeben"],
    ["5.001", "101", "0 bis 100 %"], ["5.003", "-1", "0 bis 360 °"], ["5.010", "256", "0 bis 255"],
    ["6.001", "128", "-128 bis 127"], ["7.001", "-1", "0 bis 65535"], ["8.001", "32768", "-32768 bis 32767"],
    ["8.010", "327.68", "-327,68 bis 327,67 %"],
    ["12.001", "-1", "0 bis 4294967295"], ["12.001", "4294967296", "0 bis 4294967295"],
    ["13.001", "2147483648", "-2147483648 bis 2147483647"],
    ["14.056", "1e39", "Wert zu groß"], ["14.056", "Infinity", "Wert zu groß"],
    ["20.102", "256", "0 bis 255"], ["20.001", "-1", "0 bis 255"],
    ["17.001", "65", "Szene 1 bis 64"], ["17.001", "0", "Szene 1 bis 64"],
    ["16.001", "Temp €", "Nur Zeichen bis U+00FF (Latin-1) möglich"],
    ["10.001", "12", "Für diesen Datenpunkttyp gibt es noch keine Eingabe – bitte als Rohwert senden"],
    [null, "0c4", "Rohwert als Hex eingeben, z. B. 01 oder 0C 4C"], [null, "", "Rohwert als Hex eingeben, z. B. 01 oder 0C 4C"],
  ];
  for (const [id, input, error] of refused) {
    assert.deepEqual(encodeValue(id && T(id), input), { error }, `${id} ${input}`);
  }
});

test("2-byte floats survive a round trip within their resolution", () => {
  for (let v = -671088; v <= 670760; v += 997.31) {
    const hex = enc9v(v);
    const back = dec9([parseInt(hex.slice(0, 2), 16), parseInt(hex.slice(2), 16)]);
    const e = (parseInt(hex, 16) >> 11) & 15;
    assert.ok(Math.abs(back - v) <= (2 ** e) / 200 + 1e-9, `${v} -> ${hex} -> ${back}`);
  }
});

test("encoded values decode to what was typed", () => {
  const cases = [["5.001", "40"], ["6.010", "-100"], ["7.001", "1234"], ["8.010", "-12.34"], ["9.001", "-12.5"],
    ["12.001", "100000"], ["13.010", "-100000"], ["14.068", "21.25"], ["17.001", "12"], ["20.102", "3"], ["16.001", "Küche"]];
  for (const [id, input] of cases) {
    const { hex } = encodeValue(T(id), input);
    const r = decode(T(id), W(hex));
    assert.ok(!r.mismatch && !r.unknown, id);
    if (r.num != null && id !== "17.001") assert.equal(r.num, Number(input), id);
  }
});

test("the decode cache keeps one result per type and payload until a new generation", () => {
  const project = { gas: { "1/0/1": { dpt: "9.001", dptRaw: "DPST-9-1" }, "1/0/2": { dpt: null, dptRaw: "" } } };
  const t1 = dptOf(project, "1/0/1");
  assert.equal(t1.id, "9.001");
  assert.equal(dptOf(project, "1/0/2"), null);
  assert.equal(dptOf(project, "9/9/9"), null);
  const a = W("0c7c"), b = W("0c7c");
  const ra = dec(a, t1);
  assert.equal(dec(b, t1), ra, "same payload shares one result");
  assert.equal(dec(a, null), ra, "row keeps its result within a generation");
  newDecodeGeneration();
  assert.equal(dec(a, null).unknown, true, "a new generation decodes again");
});
