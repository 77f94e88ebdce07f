// Telegrams this system sent itself, found in the collector's sent log (newest first).
const NEAR = 4000;
const HORIZON = 60000;

export function ownIn(sent, tel) {
  for (const e of sent || []) {
    if (e.t < tel.t - HORIZON) break;
    if (e.ga !== tel.d || Math.abs(tel.t - e.t) >= NEAR) continue;
    if (!e.tunnel_pa || e.tunnel_pa === tel.s) return true;
  }
  return false;
}
