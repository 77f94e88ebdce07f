// ZIP password of a protected ETS 6 project, derived from the project password.
import { pbkdf2Sha256 } from "./pbkdf2.js";

// The salt that the ETS 6 project format fixes for every project.
const ETS6_SALT = new TextEncoder().encode("21.project.ets.knx.org");
const ETS6_ROUNDS = 65536;

function utf16le(s) {
  const out = new Uint8Array(s.length * 2);
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    out[2 * i] = c & 255;
    out[2 * i + 1] = c >> 8;
  }
  return out;
}

function base64(bytes) {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

// `subtle`: Web Crypto's SubtleCrypto where the page has it; without it the derivation runs in plain JS.
export async function ets6Password(password, subtle = globalThis.crypto?.subtle) {
  return base64(await pbkdf2Sha256(utf16le(password), ETS6_SALT, ETS6_ROUNDS, 32, subtle));
}
