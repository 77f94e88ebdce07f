// PBKDF2 with HMAC-SHA-256. Web Crypto does it where the page has it; a page opened over plain
// HTTP from another machine has no crypto.subtle, so the same derivation also exists in plain JS.

const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);
const H0 = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];

// One compression of the 16-word block w (extended in place to 64 words) into state h.
function compress(h, w) {
  for (let i = 16; i < 64; i++) {
    const a = w[i - 15], b = w[i - 2];
    const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
    const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
    w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
  }
  let [a, b, c, d, e, f, g, hh] = h;
  for (let i = 0; i < 64; i++) {
    const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
    const t1 = (hh + S1 + ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0;
    const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
    const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
    hh = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
  }
  h[0] = (h[0] + a) | 0; h[1] = (h[1] + b) | 0; h[2] = (h[2] + c) | 0; h[3] = (h[3] + d) | 0;
  h[4] = (h[4] + e) | 0; h[5] = (h[5] + f) | 0; h[6] = (h[6] + g) | 0; h[7] = (h[7] + hh) | 0;
}

// SHA-256 state after the message bytes, starting from state `from` with `prefix` bytes already hashed.
function sha256State(bytes, from = H0, prefix = 0) {
  const h = Int32Array.from(from);
  const total = prefix + bytes.length;
  const padded = new Uint8Array((((bytes.length + 9 + 63) >> 6) << 6));
  padded.set(bytes);
  padded[bytes.length] = 0x80;
  const dv = new DataView(padded.buffer);
  dv.setUint32(padded.length - 8, Math.floor((total * 8) / 2 ** 32));
  dv.setUint32(padded.length - 4, (total * 8) >>> 0);
  const w = new Int32Array(64);
  for (let off = 0; off < padded.length; off += 64) {
    for (let i = 0; i < 16; i++) w[i] = dv.getInt32(off + 4 * i);
    compress(h, w);
  }
  return h;
}

export function sha256(bytes) {
  return stateBytes(sha256State(bytes));
}

function stateBytes(h) {
  const out = new Uint8Array(32);
  const dv = new DataView(out.buffer);
  for (let i = 0; i < 8; i++) dv.setInt32(4 * i, h[i]);
  return out;
}

// The key's inner and outer states after the padded key block, reused for every HMAC of the key.
function hmacKey(key) {
  if (key.length > 64) key = sha256(key);
  const block = new Uint8Array(64);
  block.set(key);
  const pad = (x) => {
    const h = Int32Array.from(H0);
    const w = new Int32Array(64);
    const dv = new DataView(block.map((b) => b ^ x).buffer);
    for (let i = 0; i < 16; i++) w[i] = dv.getInt32(4 * i);
    compress(h, w);
    return h;
  };
  return { inner: pad(0x36), outer: pad(0x5c) };
}

// HMAC of a 32-byte message given as 8 words, written to out (8 words); the hot loop of PBKDF2.
function hmac32(k, msg, out, w) {
  for (const [state, src] of [[k.inner, msg], [k.outer, out]]) {
    const h = Int32Array.from(state);
    for (let i = 0; i < 8; i++) w[i] = src[i];
    w[8] = 0x80000000;
    for (let i = 9; i < 15; i++) w[i] = 0;
    w[15] = (64 + 32) * 8;
    compress(h, w);
    out.set(h);
  }
}

export function pbkdf2Sha256Js(password, salt, iterations, length) {
  const k = hmacKey(password);
  const out = new Uint8Array(length);
  const w = new Int32Array(64);
  for (let block = 1, pos = 0; pos < length; block++, pos += 32) {
    const first = new Uint8Array(salt.length + 4);
    first.set(salt);
    new DataView(first.buffer).setUint32(salt.length, block);
    const u = sha256State(first, k.inner, 64);
    const ub = stateBytes(sha256State(stateBytes(u), k.outer, 64));
    const cur = new Int32Array(8), acc = new Int32Array(8);
    const dv = new DataView(ub.buffer);
    for (let i = 0; i < 8; i++) acc[i] = cur[i] = dv.getInt32(4 * i);
    for (let it = 1; it < iterations; it++) {
      hmac32(k, cur, cur, w);
      for (let i = 0; i < 8; i++) acc[i] ^= cur[i];
    }
    out.set(stateBytes(acc).subarray(0, Math.min(32, length - pos)), pos);
  }
  return out;
}

// PBKDF2-HMAC-SHA-256 through `subtle` (Web Crypto) when given, else in plain JS.
export async function pbkdf2Sha256(password, salt, iterations, length, subtle) {
  if (subtle && typeof subtle.importKey === "function") {
    try {
      const key = await subtle.importKey("raw", password, "PBKDF2", false, ["deriveBits"]);
      const bits = await subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt, iterations }, key, length * 8);
      return new Uint8Array(bits);
    } catch {
      // fall back to the plain derivation below
    }
  }
  return pbkdf2Sha256Js(password, salt, iterations, length);
}
