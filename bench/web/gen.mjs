// Seeded generator of plants for tests and benchmarks: a project and a recording with skewed
// address weights, cyclic senders, read requests with responses, routing counters, a few gaps
// and a sprinkling of findings (unknown addresses and senders, wrong lengths, odd values).

export function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const DPTS = ["1.001", "5.001", "9.001", "9.001", "9.004", "14.056", "7.001", null];
const hex = (n, bytes) => (n >>> 0).toString(16).padStart(2 * bytes, "0").slice(-2 * bytes);

function payload(dpt, r, odd) {
  switch (dpt) {
    case "1.001": return odd ? { sm: null, raw: "01" } : { sm: r() < 0.5 ? 0 : 1, raw: "" };
    case "5.001": return { sm: null, raw: hex(Math.floor(r() * 256), 1) };
    case "9.001": {
      const v = odd ? 150 : 18 + Math.floor(r() * 8) / 2;
      const m = Math.round(v * 100 / 2);
      return { sm: null, raw: hex((1 << 11) | m, 2) };
    }
    case "9.004": return { sm: null, raw: hex((3 << 11) | Math.floor(r() * 2000), 2) };
    case "14.056": {
      const b = new DataView(new ArrayBuffer(4));
      b.setFloat32(0, Math.floor(r() * 5000));
      return { sm: null, raw: hex(b.getUint32(0), 4) };
    }
    case "7.001": return odd ? { sm: null, raw: "01" } : { sm: null, raw: hex(Math.floor(r() * 60000), 2) };
    default: return { sm: null, raw: hex(Math.floor(r() * 4), 1) };
  }
}

// opts: seed, telegrams, addresses, senders, days, gaps (number of pauses), start (ms)
export function genPlant(opts = {}) {
  const { seed = 1, telegrams = 10000, addresses = 60, senders = 20, days = 3, gaps = 2 } = opts;
  const start = opts.start ?? Date.UTC(2026, 2, 2, 6);
  const r = rng(seed);
  const span = days * 864e5;

  // topology: area 1, lines 1.0 .. 1.k
  const nLines = Math.max(2, Math.min(15, Math.ceil(senders / 25)));
  const lines = {};
  for (let l = 0; l < nLines; l++) lines[`1.${l}`] = { key: `1.${l}`, area: 1, line: l, name: `Linie ${l}`, medium: "TP", devices: 0 };
  const pas = [];
  for (let i = 0; i < senders; i++) pas.push(`1.${i % nLines}.${10 + Math.floor(i / nLines)}`);
  const devices = {};
  for (const pa of pas) {
    if (r() < 0.08) continue; // unknown to the project
    const line = pa.split(".").slice(0, 2).join(".");
    devices[pa] = { pa, line, name: `Gerät ${pa}`, product: r() < 0.3 ? "Schaltaktor 8fach" : "Taster 4fach", productRef: "M-0001_H-1", links: [] };
    lines[line].devices++;
  }
  // a silent project device (for address swaps) and an interface
  devices["1.0.200"] = { pa: "1.0.200", line: "1.0", name: "Stummes Gerät", product: "Taster", links: [] };
  devices["1.0.250"] = { pa: "1.0.250", line: "1.0", name: "IP Interface", product: "KNX IP Interface", links: [] };

  const gas = {};
  const ga = [];
  for (let i = 0; i < addresses; i++) {
    const a = `${1 + (i >> 10)}/${(i >> 8) & 3}/${i & 255}`;
    const dpt = DPTS[Math.floor(r() * DPTS.length)];
    const w = 1 / (i + 1) ** 0.9; // skewed weights
    const cyclic = r() < 0.2;
    const nw = r() < 0.1 ? 3 : r() < 0.3 ? 2 : 1;
    const ws = [];
    for (let k = 0; k < nw; k++) ws.push(pas[Math.floor(r() * pas.length)]);
    ga.push({ a, dpt, w, cyclic, ws, resp: r() < 0.1 ? [ws[0], pas[Math.floor(r() * pas.length)]] : [ws[0]] });
    if (r() < 0.05) continue; // unknown to the project
    gas[a] = { a, name: `GA ${a}`, dpt, dptRaw: dpt || "", links: [], senders: [] };
    for (const pa of ws) {
      if (!devices[pa] || r() < 0.1) continue; // now and then not linked
      if (!gas[a].links.includes(pa)) {
        gas[a].links.push(pa);
        devices[pa].links.push({ ga: a, text: r() < 0.3 ? "Status" : "Schalten", send: pa === ws[0] });
        if (pa === ws[0]) gas[a].senders.push(pa);
      }
    }
  }
  // project addresses never seen; sending addresses of the silent device
  for (let i = 0; i < 5; i++) gas[`31/7/${i}`] = { a: `31/7/${i}`, name: "Leiche", dpt: "1.001", dptRaw: "1.001", links: [], senders: [] };
  const swapGas = ga.slice(0, 3).map((g) => g.a).filter((a) => gas[a]);
  for (const a of swapGas) devices["1.0.200"].links.push({ ga: a, text: "Schalten", send: true });

  // times: cyclic addresses periodic, the rest drawn by weight
  const cyc = ga.filter((g) => g.cyclic);
  const rnd = ga.filter((g) => !g.cyclic);
  const rows = [];
  const nCyc = Math.floor(telegrams * 0.3);
  const per = Math.max(1, Math.floor(nCyc / Math.max(1, cyc.length)));
  for (const g of cyc) {
    const iv = span / per;
    const t0 = r() * iv;
    for (let k = 0; k < per && rows.length < nCyc; k++) rows.push({ t: start + t0 + k * iv + (r() - 0.5) * iv * 0.02, g });
  }
  const cum = [];
  let sum = 0;
  for (const g of rnd) cum.push((sum += g.w));
  while (rows.length < telegrams) {
    const x = r() * sum;
    let lo = 0;
    let hi = cum.length - 1;
    while (lo < hi) {
      const m = (lo + hi) >> 1;
      if (cum[m] < x) lo = m + 1;
      else hi = m;
    }
    rows.push({ t: start + r() * span, g: rnd[lo] || ga[0] });
  }
  rows.sort((x, y) => x.t - y.t);

  // pauses with collector events
  const events = [{ t: start - 1000, kind: "connect", text: "Verbunden mit 192.168.1.10:3671 (Busmonitor)" }];
  const cuts = [];
  for (let k = 0; k < gaps; k++) {
    const from = start + span * (0.2 + 0.6 * r());
    const len = 3600e3 * (1 + 2 * r());
    cuts.push([from, from + len]);
    events.push({ t: from + len / 2, kind: k % 2 ? "disconnect" : "gap", text: "" });
  }
  events.sort((x, y) => y.t - x.t); // the collector hands them out newest first

  const out = [];
  let id = 1;
  const unknownGa = "30/0/1";
  for (const { t, g } of rows) {
    if (cuts.some(([a, b]) => t >= a && t < b)) continue;
    const x = r();
    let s = g.ws[Math.floor(r() * g.ws.length)];
    let d = g.a;
    let a = "W";
    if (x < 0.03) a = "R";
    else if (x < 0.06) {
      a = "A";
      s = g.resp[Math.floor(r() * g.resp.length)];
    } else if (x < 0.062) d = unknownGa;
    const odd = r() < 0.01;
    const p = a === "R" ? { sm: null, raw: "" } : payload(g.dpt, r, odd);
    const line = s.split(".").slice(0, 2).join(".");
    const hop = line === "1.1" ? 6 : line === "1.0" ? 5 : r() < 0.02 ? 7 : 4;
    out.push({ id: id++, t: Math.round(t), s, d, a, raw: p.raw, sm: p.sm, hop, rep: r() < 0.01 });
  }
  // an unknown sender that sends what the silent device should send
  if (swapGas.length >= 2 && out.length > 10) {
    for (const a of swapGas) {
      const k = Math.floor(r() * (out.length - 1));
      out.splice(k, 0, { id: 0, t: out[k].t, s: "1.0.199", d: a, a: "W", raw: "", sm: 1, hop: 5, rep: false });
    }
  }
  out.forEach((row, i) => (row.id = i + 1));
  return { project: { name: "Gen", source: "ets", gas, devices, lines }, rows: out, events };
}
