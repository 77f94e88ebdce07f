// Reading the history answer {"rows":[{…},…]} straight from the bytes as they arrive, into page
// rows. The rows are flat objects of numbers, strings without escapes, booleans and nulls; the
// reader turns them into page rows without a text copy of the answer or an intermediate object per
// row, and hands out one shared string per address and payload. Anything else in the answer (an
// escape, a nested value, another layout) makes the reader give up; the caller then parses the
// whole answer the ordinary way.

import { SLICE_MS, yieldTask } from '../shell/task.js';
import { pageOf } from './rows.js';

export class RowFormatError extends Error {}

const fail = () => {
  throw new RowFormatError('unexpected history answer');
};

const Q = 34; // "
const COMMA = 44;
const COLON = 58;
const LBRACE = 123;
const RBRACE = 125;
const LBRACK = 91;
const RBRACK = 93;
const MINUS = 45;
const DOT = 46;
const SLASH = 47;
const BACKSLASH = 92;
const PREFIX = [LBRACE, Q, 114, 111, 119, 115, Q, COLON, LBRACK]; // {"rows":[

const bytes = (text) => Array.from(text, (c) => c.charCodeAt(0));
// The collector's own row layout, key by key: {"a":"…","d":"…","g":…,"hop":…,"id":…,"raw":"…",
// "rep":…,"s":"…","sm":…,"t":…}
const K_A = bytes('{"a":"');
const K_D = bytes(',"d":"');
const K_G = bytes(',"g":');
const K_HOP = bytes(',"hop":');
const K_ID = bytes(',"id":');
const K_RAW = bytes(',"raw":"');
const K_REP = bytes(',"rep":');
const K_S = bytes(',"s":"');
const K_SM = bytes(',"sm":');
const K_T = bytes(',"t":');

// Position after literal k at p, or -1.
function lit(b, p, k) {
  for (let j = 0; j < k.length; j++) if (b[p + j] !== k[j]) return -1;
  return p + k.length;
}

// Position of the closing quote of a string whose text starts at p (before end), or -1.
function strEnd(b, p, end) {
  while (p < end) {
    const c = b[p];
    if (c === Q) return p;
    if (c === BACKSLASH) return -1;
    p++;
  }
  return -1;
}

// A whole number of up to nine digits or null at p: the end position (the value in `small`), or -1.
let small = null;
function smallInt(b, p, end) {
  if (b[p] === 110) {
    if (b[p + 1] !== 117 || b[p + 2] !== 108 || b[p + 3] !== 108) return -1;
    small = null;
    return p + 4;
  }
  let n = 0;
  const p0 = p;
  while (p < end && b[p] >= 48 && b[p] <= 57 && p - p0 < 9) n = n * 10 + (b[p++] - 48);
  if (p === p0 || (b[p] >= 48 && b[p] <= 57) || b[p] === DOT || b[p] === 101 || b[p] === 69) return -1;
  small = n;
  return p;
}

// true / false at p: the end position (the value in `flag`) or -1.
let flag = false;
function bool(b, p) {
  if (b[p] === 116 && b[p + 1] === 114 && b[p + 2] === 117 && b[p + 3] === 101) {
    flag = true;
    return p + 4;
  }
  if (b[p] === 102 && b[p + 1] === 97 && b[p + 2] === 108 && b[p + 3] === 115 && b[p + 4] === 101) {
    flag = false;
    return p + 5;
  }
  return -1;
}

const isWs = (c) => c === 32 || c === 10 || c === 13 || c === 9;
const TEN = [1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15];

// Field ids by key.
const F_A = 1;
const F_D = 2;
const F_G = 3;
const F_HOP = 4;
const F_ID = 5;
const F_RAW = 6;
const F_REP = 7;
const F_S = 8;
const F_SM = 9;
const F_T = 10;
const F_OTHER = 0;

function fieldOf(b, p, q) {
  const n = q - p;
  const c = b[p];
  if (n === 1) return c === 97 ? F_A : c === 100 ? F_D : c === 103 ? F_G : c === 115 ? F_S : c === 116 ? F_T : F_OTHER;
  if (n === 2) {
    const c2 = b[p + 1];
    if (c === 105 && c2 === 100) return F_ID;
    if (c === 115 && c2 === 109) return F_SM;
    return F_OTHER;
  }
  if (n === 3) {
    const c2 = b[p + 1];
    const c3 = b[p + 2];
    if (c === 104 && c2 === 111 && c3 === 112) return F_HOP;
    if (c === 114 && c2 === 97 && c3 === 119) return F_RAW;
    if (c === 114 && c2 === 101 && c3 === 112) return F_REP;
  }
  return F_OTHER;
}

// Shared strings, kept from one answer to the next: addresses by a number made of their
// characters, payloads of one and two bytes by their value, longer ones by a number as well.
const SHARED_MAX = 1 << 18;
const strs = new Map();
const hexs = new Map();
const hex1 = new Array(256).fill(null);
const hex2 = new Array(65536).fill(null);

function text(b, p, q) {
  let ascii = true;
  for (let i = p; i < q; i++) if (b[i] >= 128) ascii = false;
  if (ascii) return String.fromCharCode.apply(null, b.subarray(p, q));
  return new TextDecoder().decode(b.subarray(p, q));
}

function keep(map, k, s) {
  if (map.size >= SHARED_MAX) map.clear();
  map.set(k, s);
  return s;
}

// The string between p and q (shared when it is made of digits, "/" and ".").
function str(b, p, q) {
  if (q - p > 14) return text(b, p, q);
  let k = 0;
  for (let i = p; i < q; i++) {
    const c = b[i];
    if (c >= 48 && c <= 57) k = k * 13 + (c - 47);
    else if (c === SLASH) k = k * 13 + 11;
    else if (c === DOT) k = k * 13 + 12;
    else return text(b, p, q);
  }
  const s = strs.get(k);
  return s === undefined ? keep(strs, k, text(b, p, q)) : s;
}

// A payload between p and q in lower case (shared when it is made of up to 12 hex digits).
function hex(b, p, q) {
  const n = q - p;
  if (n > 12) return text(b, p, q).toLowerCase();
  let k = 0;
  for (let i = p; i < q; i++) {
    const c = b[i];
    if (c >= 48 && c <= 57) k = k * 16 + (c - 48);
    else if (c >= 97 && c <= 102) k = k * 16 + (c - 87);
    else if (c >= 65 && c <= 70) k = k * 16 + (c - 55);
    else return text(b, p, q).toLowerCase();
  }
  if (n === 4) return hex2[k] ?? (hex2[k] = text(b, p, q).toLowerCase());
  if (n === 2) return hex1[k] ?? (hex1[k] = text(b, p, q).toLowerCase());
  if (n === 0) return '';
  k += 16 ** n; // the length counts too: "0a" and "000a"
  const s = hexs.get(k);
  return s === undefined ? keep(hexs, k, text(b, p, q).toLowerCase()) : s;
}

function join(a, b) {
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
}

// Kinds of value while a row is read.
const V_NULL = 0;
const V_NUM = 1;
const V_STR = 2;
const V_TRUE = 3;
const V_FALSE = 4;

// Creates a reader that keeps the rows with an id above `last` (see rowsAbove).
// push(bytes) takes the next piece of the answer; end() checks that the answer is complete and
// returns {rows, top, count}: the kept page rows, the highest id seen, the rows in the answer.
export function createRowReader(last) {
  const rows = [];
  let top = last;
  let count = 0;
  let state = 0; // 0 before the array, 1 at a row or "]", 2 after a row, 3 after "]", 4 done
  let pre = 0; // bytes of the prefix matched
  let rest = null; // an incomplete row from the previous piece

  // per row
  let num = 0;
  let vs = 0;
  let ve = 0;

  // Reads one value at p; sets num (numbers) or vs/ve (strings) and returns [kind, end] packed
  // as end * 8 + kind.
  function value(b, p, end) {
    if (p >= end) fail();
    const c = b[p];
    if (c === Q) {
      let q = p + 1;
      while (q < end && b[q] !== Q) {
        if (b[q] === BACKSLASH) fail();
        q++;
      }
      if (q >= end) fail();
      vs = p + 1;
      ve = q;
      return (q + 1) * 8 + V_STR;
    }
    if (c === 110) {
      if (b[p + 1] !== 117 || b[p + 2] !== 108 || b[p + 3] !== 108) fail();
      return (p + 4) * 8 + V_NULL;
    }
    if (c === 116) {
      if (b[p + 1] !== 114 || b[p + 2] !== 117 || b[p + 3] !== 101) fail();
      return (p + 4) * 8 + V_TRUE;
    }
    if (c === 102) {
      if (b[p + 1] !== 97 || b[p + 2] !== 108 || b[p + 3] !== 115 || b[p + 4] !== 101) fail();
      return (p + 5) * 8 + V_FALSE;
    }
    // a number: digits with an optional sign and fraction; an exponent or too many digits are
    // left to the ordinary parser of the string
    let q = p;
    let neg = false;
    if (c === MINUS) {
      neg = true;
      q++;
    }
    let n = 0;
    const d0 = q;
    while (q < end && b[q] >= 48 && b[q] <= 57) n = n * 10 + (b[q++] - 48);
    if (q === d0) fail();
    let k = 0;
    if (q < end && b[q] === DOT) {
      q++;
      const f0 = q;
      while (q < end && b[q] >= 48 && b[q] <= 57) n = n * 10 + (b[q++] - 48);
      k = q - f0;
      if (k === 0) fail();
    }
    if (q < end && (b[q] === 101 || b[q] === 69)) {
      q++;
      while (q < end && (b[q] === 43 || b[q] === MINUS || (b[q] >= 48 && b[q] <= 57))) q++;
      num = Number(text(b, p, q));
      if (Number.isNaN(num)) fail();
      return q * 8 + V_NUM;
    }
    // the digits as one integer, divided once: the same double as parsing the decimal text
    if (n > 9007199254740991 || k >= TEN.length) num = Number(text(b, p, q));
    else num = k ? n / TEN[k] : n;
    if (neg) num = -num;
    return q * 8 + V_NUM;
  }

  // A row in the collector's own layout starting at p; the position after it, or -1 when the row
  // looks different (the general reading below then takes it).
  function fastRow(b, p, end) {
    let q = lit(b, p, K_A);
    if (q < 0) return -1;
    let e = strEnd(b, q, end);
    if (e !== q + 1) return -1;
    const c = b[q];
    const a = c === 87 ? 'W' : c === 82 ? 'R' : c === 65 ? 'A' : null;
    if (a === null) return -1;
    if ((q = lit(b, e + 1, K_D)) < 0 || (e = strEnd(b, q, end)) < 0) return -1;
    const d = str(b, q, e);
    if ((q = lit(b, e + 1, K_G)) < 0 || (q = bool(b, q)) < 0) return -1;
    const g = flag;
    if ((q = lit(b, q, K_HOP)) < 0 || (q = smallInt(b, q, end)) < 0) return -1;
    const hop = small;
    if ((q = lit(b, q, K_ID)) < 0 || (q = smallInt(b, q, end)) < 0 || small === null) return -1;
    const id = small;
    if ((q = lit(b, q, K_RAW)) < 0 || (e = strEnd(b, q, end)) < 0) return -1;
    const raw = hex(b, q, e);
    if ((q = lit(b, e + 1, K_REP)) < 0 || (q = bool(b, q)) < 0) return -1;
    const rep = flag;
    if ((q = lit(b, q, K_S)) < 0 || (e = strEnd(b, q, end)) < 0) return -1;
    const s = str(b, q, e);
    if ((q = lit(b, e + 1, K_SM)) < 0 || (q = smallInt(b, q, end)) < 0) return -1;
    const sm = small;
    if ((q = lit(b, q, K_T)) < 0 || b[q] === Q || b[q] === 110 || b[q] === 116 || b[q] === 102) return -1;
    const r = value(b, q, end);
    if ((r & 7) !== V_NUM) return -1;
    q = (r - V_NUM) / 8;
    if (b[q] !== RBRACE) return -1;
    return finish(q + 1, id, num, s, d, a, raw, sm, hop, rep, g);
  }

  // One row object starting at p ("{"), ending before end; returns the position after "}".
  function row(b, p, end) {
    let id;
    let t;
    let s;
    let d;
    let a;
    let raw;
    let sm;
    let hop;
    let rep;
    let g;
    let other = false;
    p++;
    while (p < end && isWs(b[p])) p++;
    if (b[p] === RBRACE) return finish(p + 1, id, t, s, d, a, raw, sm, hop, rep, g);
    for (;;) {
      while (p < end && isWs(b[p])) p++;
      if (b[p] !== Q) fail();
      const k0 = p + 1;
      let k1 = k0;
      while (k1 < end && b[k1] !== Q) {
        if (b[k1] === BACKSLASH) fail();
        k1++;
      }
      if (k1 >= end) fail();
      const f = fieldOf(b, k0, k1);
      p = k1 + 1;
      while (p < end && isWs(b[p])) p++;
      if (b[p] !== COLON) fail();
      p++;
      while (p < end && isWs(b[p])) p++;
      const r = value(b, p, end);
      const kind = r & 7;
      p = (r - kind) / 8;
      switch (f) {
        case F_A:
          if (kind === V_STR) a = ve - vs === 1 ? (b[vs] === 87 ? 'W' : b[vs] === 82 ? 'R' : b[vs] === 65 ? 'A' : text(b, vs, ve)) : text(b, vs, ve);
          else other = true;
          break;
        case F_D:
          if (kind === V_STR) d = str(b, vs, ve);
          else other = true;
          break;
        case F_S:
          if (kind === V_STR) s = str(b, vs, ve);
          else other = true;
          break;
        case F_RAW:
          if (kind === V_STR) raw = hex(b, vs, ve);
          else if (kind !== V_NULL) other = true;
          break;
        case F_G:
          g = kind === V_TRUE;
          if (kind !== V_TRUE && kind !== V_FALSE) other = true;
          break;
        case F_REP:
          rep = kind === V_TRUE;
          if (kind !== V_TRUE && kind !== V_FALSE && kind !== V_NULL) other = true;
          break;
        case F_ID:
          if (kind === V_NUM) id = num;
          else other = true;
          break;
        case F_T:
          if (kind === V_NUM) t = num;
          else other = true;
          break;
        case F_SM:
          if (kind === V_NUM) sm = num;
          else if (kind !== V_NULL) other = true;
          break;
        case F_HOP:
          if (kind === V_NUM) hop = num;
          else if (kind !== V_NULL) other = true;
          break;
        default:
          break;
      }
      while (p < end && isWs(b[p])) p++;
      if (b[p] === COMMA) {
        p++;
        continue;
      }
      if (b[p] === RBRACE) break;
      fail();
    }
    // a value of an unexpected kind: the ordinary mapping decides
    if (other) fail();
    return finish(p + 1, id, t, s, d, a, raw, sm, hop, rep, g);
  }

  // A whole row: counted, and kept as a page row when it moves the cursor and is shown.
  function finish(after, id, t, s, d, a, raw, sm, hop, rep, g) {
    count++;
    if (!(id > top)) return after;
    top = id;
    if (g === true && (a === 'W' || a === 'R' || a === 'A')) {
      rows.push({ id, t, s, d, a, raw: raw || '', sm: sm ?? null, hop: hop ?? null, rep: rep === true });
    }
    return after;
  }

  // Rows of b up to its last "}" (flat rows: everything before it is whole); the rest waits.
  function parse(b) {
    let p = 0;
    const n = b.length;
    if (state === 0) {
      while (p < n && pre < PREFIX.length) {
        const c = b[p++];
        if ((pre <= 1 || pre >= 7) && isWs(c)) continue; // between the tokens { "rows" : [
        if (c !== PREFIX[pre]) fail();
        pre++;
      }
      if (pre < PREFIX.length) return;
      state = 1;
    }
    let end = n;
    while (end > p && b[end - 1] !== RBRACE) end--;
    while (p < n) {
      const c = b[p];
      if (isWs(c)) {
        p++;
        continue;
      }
      if (state === 1 || state === 2) {
        if (c === RBRACK) {
          state = 3;
          p++;
          continue;
        }
        if (state === 2) {
          if (c !== COMMA) fail();
          state = 1;
          p++;
          continue;
        }
        if (c !== LBRACE) fail();
        if (p >= end) break; // the row is not complete yet
        const q = fastRow(b, p, end);
        p = q < 0 ? row(b, p, end) : q;
        state = 2;
        continue;
      }
      if (state === 3 && c === RBRACE) {
        state = 4;
        p++;
        continue;
      }
      fail();
    }
    rest = p < n ? b.slice(p) : null;
  }

  return {
    push(bytes) {
      if (rest) {
        // the row left over ends at the first "}" of the new piece (rows are flat): only that
        // much is joined to it, the rest of the piece is read where it lies
        const k = bytes.indexOf(RBRACE);
        const head = join(rest, k < 0 ? bytes : bytes.subarray(0, k + 1));
        rest = null;
        if (k < 0) {
          rest = head;
          return;
        }
        parse(head);
        bytes = bytes.subarray(k + 1);
        if (rest) {
          const r = rest;
          rest = null;
          bytes = join(r, bytes);
        }
      }
      parse(bytes);
    },
    end() {
      if (state !== 4 || rest) fail();
      return { rows, top, count };
    },
  };
}

const joined = (chunks) => {
  const b = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    b.set(c, at);
    at += c.length;
  }
  return b;
};

// Bytes read between two looks at the clock.
const PIECE = 1 << 16;

// A history answer read as it arrives: {rows, top, count} of the rows above `last`. An answer the
// reader does not follow is parsed whole as JSON and mapped row by row.
export async function readPage(response, last) {
  const chunks = [];
  let reader = createRowReader(last);
  const take = (bytes) => {
    chunks.push(bytes);
    if (!reader) return;
    try {
      reader.push(bytes);
    } catch (e) {
      if (!(e instanceof RowFormatError)) throw e;
      reader = null;
    }
  };
  if (response.body && response.body.getReader) {
    const rd = response.body.getReader();
    // pieces already received arrive without a new task: give the page the thread now and then
    let since = performance.now();
    for (;;) {
      const { done, value } = await rd.read();
      if (done) break;
      for (let at = 0; at < value.length; at += PIECE) {
        take(value.subarray(at, at + PIECE));
        if (performance.now() - since > SLICE_MS) {
          await yieldTask();
          since = performance.now();
        }
      }
    }
  } else take(new Uint8Array(await response.arrayBuffer()));
  if (reader) {
    try {
      return reader.end();
    } catch (e) {
      if (!(e instanceof RowFormatError)) throw e;
    }
  }
  const doc = JSON.parse(new TextDecoder().decode(joined(chunks)));
  return pageOf(Array.isArray(doc?.rows) ? doc.rows : [], last);
}
