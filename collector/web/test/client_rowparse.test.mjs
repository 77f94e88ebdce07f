import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createRowReader, readPage, RowFormatError } from '../src/client/rowparse.js';
import { pageOf } from '../src/client/rows.js';

const enc = (s) => new TextEncoder().encode(s);
const row = (id, over = {}) => ({
  a: 'W', d: '1/2/3', g: true, hop: 6, id, raw: '0c1a', rep: false, s: '1.1.1', sm: null, t: 1795070548000 + id * 1.001, ...over,
});
const answer = (rows) => JSON.stringify({ rows });

// Every answer read in pieces of every size from 1 byte on gives what parsing it whole gives.
function readInPieces(text, last, size) {
  const r = createRowReader(last);
  const b = enc(text);
  for (let i = 0; i < b.length; i += size) r.push(b.subarray(i, i + size));
  return r.end();
}

test('history answers read from the bytes equal the ordinary parse', () => {
  const cases = [ // [name, answer text, last]
    ['empty', answer([]), 0],
    ['plain rows', answer([row(1), row(2, { a: 'R', raw: '' }), row(3, { a: 'A', sm: 1, raw: '' })]), 0],
    ['dropped rows move the cursor', answer([row(4, { a: 'X' }), row(5, { g: false, d: '1.1.9' }), row(6), row(6), row(2)]), 3],
    ['nulls and odd values', answer([row(7, { hop: null, raw: '0C1A', rep: true }), row(8, { t: -12.5, sm: 0 }),
      row(9, { raw: '000102030405060708090a0b0c0d', d: '31/7/255', s: '15.15.255' }), row(10, { raw: null })]), 0],
    ['other fields and order', `{"rows":[{"t":1.5,"id":11,"x":"y","g":true,"a":"W","s":"1.1.1","d":"0/0/1","n":[1,{"a":2}]}]}`, 0],
    ['spaces', '{ "rows" : [ { "a" : "W" , "g" : true , "id" : 12 , "t" : 1e3 } , {"a":"W","g":true,"id":13,"t":2.25E2}\n] }', 0],
    ['text outside digits', answer([row(14, { d: 'Küche/1', s: 'x.y' })]), 0],
    ['long numbers', answer([row(15, { t: 1795070548000.1235 }), row(16, { t: 123456789012345678901 })]), 0],
    ['mixed fields per row', answer([row(17), { id: 18, t: 1, g: true, a: 'W' }]), 0],
  ];
  for (const [name, text, last] of cases) {
    const want = pageOf(JSON.parse(text).rows, last);
    for (const size of [1, 2, 3, 7, 64, text.length]) {
      let got;
      try {
        got = readInPieces(text, last, size);
      } catch (e) {
        assert.ok(e instanceof RowFormatError, `${name}: ${e}`);
        got = null;
      }
      // the reader gives up only on the nested value
      if (name === 'other fields and order') assert.equal(got, null, name);
      else assert.deepEqual(got, want, `${name} in pieces of ${size}`);
    }
  }
});

test('answers the reader does not follow', () => {
  const cases = [ // [name, answer text]
    ['escape', '{"rows":[{"a":"W","d":"1\\/2","g":true,"id":1,"t":1}]}'],
    ['wrong kind', answer([row(1, { sm: 'x' })])],
    ['another layout', '{"n":1,"rows":[]}'],
    ['cut off', answer([row(1)]).slice(0, -3)],
    ['not an answer', 'Fehler'],
  ];
  for (const [name, text] of cases) {
    assert.throws(() => readInPieces(text, 0, 5), RowFormatError, name);
  }
});

test('a page read from a response, the ordinary way where the reader gives up', async () => {
  const text = answer([row(1), row(2, { sm: 'x' }), row(3)]);
  const want = pageOf(JSON.parse(text).rows, 0);
  const stream = (s) => new Response(new Blob([enc(s)]).stream());
  assert.deepEqual(await readPage(stream(text), 0), want);
  const good = answer([row(1), row(2)]);
  assert.deepEqual(await readPage(stream(good), 1), pageOf(JSON.parse(good).rows, 1));
  await assert.rejects(readPage(stream('{"rows":['), 0));
});

test('rows of one address share one string', () => {
  const r = createRowReader(0);
  r.push(enc(answer([row(1), row(2)])));
  const [x, y] = r.end().rows;
  assert.ok(x !== y && x.d === y.d && x.s === y.s && x.raw === y.raw);
});
