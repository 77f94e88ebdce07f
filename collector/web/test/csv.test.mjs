import { test } from "node:test";
import assert from "node:assert/strict";
import { parseCsv } from "../src/import/csv.js";

const local = (...p) => new Date(...p).getTime();
const UNKNOWN = "Unbekanntes CSV-Format. Erwartet werden Spalten wie timestamp, src, dst, apci, raw_hex.";

test("parseCsv reads recordings in both separators", () => {
  const cases = [
    ["semicolon header", "Zeit;Quelle;Ziel;Typ;Rohwert\n2024-05-01 10:00:01;1.1.1;1/2/3;GroupValue_Write;0x41\n",
      [{ t: local(2024, 4, 1, 10, 0, 1), s: "1.1.1", d: "1/2/3", a: "W", raw: "", sm: 1 }]],
    ["header with both separators is read with commas", "timestamp,src;x,dst,apci,raw_hex\n2024-05-01 10:00:00,1.1.1,x,1/2/3,read,\n",
      [{ t: local(2024, 4, 1, 10), s: "1.1.1", d: "1/2/3", a: "R", raw: "", sm: null }]],
    ["commas, CRLF, fractions, types, sorting",
      "time,source,destination,service,data\r\n" +
      "2024-05-01T10:00:00.5,1.1.2,1/0/1,GroupValueResponse,0C4C\r\n" +
      "2024-05-01 09:59:59.123456, 1.1.3 , 2/0/1 ,Antwort, 0x00\r\n" +
      "\r\n" +
      "01.05.2024 10:00,1.1.4,1/0/1,write,01\r\n" +
      "2024-05-01 10:00:00.05,1.1.5,1/0/1,GroupValueRead,\r\n",
      [
        { t: local(2024, 4, 1, 9, 59, 59, 123), s: "1.1.3", d: "2/0/1", a: "A", raw: "", sm: 0 },
        { t: local(2024, 4, 1, 10, 0, 0, 50), s: "1.1.5", d: "1/0/1", a: "R", raw: "", sm: null },
        { t: local(2024, 4, 1, 10, 0, 0, 500), s: "1.1.2", d: "1/0/1", a: "A", raw: "0c4c", sm: null },
      ]],
    ["byte-order mark before the header", "\uFEFFsrc;dst;timestamp\n1.1.1;1/1/1;2024-01-01 00:00:00\n",
      [{ t: local(2024, 0, 1), s: "1.1.1", d: "1/1/1", a: "W", raw: "", sm: null }]],
    ["no readable time", "timestamp,src,dst\n01.05.2024 10:00:00,1.1.1,1/1/1\nabc,1.1.1,1/1/1\n", []],
  ];
  for (const [what, text, rows] of cases) assert.deepEqual(parseCsv(text), rows, what);
});

test("times are local, also across the change to summer time", () => {
  // Europe/Vienna: 2024-03-31 02:00 local does not exist, the day has 23 hours.
  const rows = parseCsv("timestamp;src;dst\n2024-03-31 03:00:00;a;b\n2024-03-31 01:00:00;a;b\n2024-03-30 12:00:00;a;b\n");
  assert.deepEqual(rows.map((r) => r.t), [Date.UTC(2024, 2, 30, 11), Date.UTC(2024, 2, 31, 0), Date.UTC(2024, 2, 31, 1)]);
});

test("a CSV without time, sender or destination column is refused", () => {
  for (const header of ["zeit;quelle", "src,dst,apci", "", "time;from;to"]) {
    assert.throws(() => parseCsv(`${header}\n2024-05-01 10:00:00;1;2\n`), { message: UNKNOWN }, header);
  }
});
