// Modbus registers into values, and the small rules of the Modbus view's forms. Pure: no DOM,
// no page state; texts come back as German literals through t().
import { fNum } from '../codec/num.js';
import { t } from '../shell/t.js';

export const MB_KINDS = {
  holding: { label: t('Holding-Register'), fc: '03' },
  input: { label: t('Input-Register'), fc: '04' },
  coil: { label: t('Coils'), fc: '01' },
  discrete: { label: t('Diskrete Eingänge'), fc: '02' },
};

// Registers per value; 0 for text (all registers form one text).
export const MB_TYPES = {
  u16: { label: 'uint16', n: 1 },
  i16: { label: 'int16', n: 1 },
  u32: { label: 'uint32', n: 2 },
  i32: { label: 'int32', n: 2 },
  f32: { label: 'float32', n: 2 },
  u64: { label: 'uint64', n: 4 },
  i64: { label: 'int64', n: 4 },
  str: { label: t('Text'), n: 0 },
  hex: { label: 'Hex', n: 1 },
};

export const MB_ORDERS = { be: t('High-Word zuerst'), le: t('Low-Word zuerst') };

// The most a single read may ask for: registers, and bits of coils and discrete inputs.
export const MAX_REGS = 125;
export const MAX_BITS = 2000;

export const isBits = (kind) => kind === 'coil' || kind === 'discrete';

// A factor as typed, with "," or "." as decimal separator: a finite number other than 0, else null.
export function parseFactor(text) {
  const s = String(text ?? '').trim().replace(',', '.');
  if (!s || !/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(s)) return null;
  const f = Number(s);
  return Number.isFinite(f) && f !== 0 ? f : null;
}

function readOne(words, type) {
  const buf = new DataView(new ArrayBuffer(words.length * 2));
  words.forEach((w, k) => buf.setUint16(k * 2, w & 0xffff));
  switch (type) {
    case 'u16': return buf.getUint16(0);
    case 'i16': return buf.getInt16(0);
    case 'u32': return buf.getUint32(0);
    case 'i32': return buf.getInt32(0);
    case 'f32': return buf.getFloat32(0);
    case 'u64': return Number(buf.getBigUint64(0));
    case 'i64': return Number(buf.getBigInt64(0));
    default: return `0x${(words[0] & 0xffff).toString(16).toUpperCase().padStart(4, '0')}`;
  }
}

// regs: register words; type: a key of MB_TYPES; order "be" or "le"; factor: text.
// Result: [{i (first register index), n (registers), v (number or text)}]; empty when the
// registers do not suffice for one value.
export function mbDecode(regs, type, order, factor) {
  const words = (regs ?? []).map((w) => Number(w) & 0xffff);
  const f = parseFactor(factor);
  if (type === 'str') {
    let s = '';
    for (const w of words) {
      for (const b of [w >> 8, w & 0xff]) if (b >= 32 && b <= 126) s += String.fromCharCode(b);
    }
    return words.length ? [{ i: 0, n: words.length, v: s.trim() }] : [];
  }
  const n = MB_TYPES[type]?.n ?? 1;
  const out = [];
  for (let i = 0; i + n <= words.length; i += n) {
    const part = words.slice(i, i + n);
    if (order === 'le') part.reverse();
    let v = readOne(part, MB_TYPES[type] ? type : 'u16');
    if (typeof v === 'number' && f !== null) v *= f;
    out.push({ i, n, v });
  }
  return out;
}

// A decoded value for the page: integers grouped, other numbers with at most 4 decimals below
// 10 and 3 above; texts as they are.
export function mbFmt(v) {
  if (typeof v !== 'number') return String(v ?? '');
  if (Number.isInteger(v)) return fNum(v, 0);
  return fNum(v, Math.abs(v) < 10 ? 4 : 3);
}

export const hex4 = (w) => (Number(w) & 0xffff).toString(16).toUpperCase().padStart(4, '0');

// The reader's address field: the zero-based register address, or null when out of range.
export function readerAddr(text, one) {
  const s = String(text ?? '').trim();
  if (!/^\d+$/.test(s)) return null;
  const a = Number(s);
  const lo = one ? 1 : 0;
  if (a < lo || a > 65535 + lo) return null;
  return a - lo;
}

// The reader's count: at least 1, at most what one read may carry for the kind.
export function readerCount(text, kind) {
  const c = Math.floor(Number(String(text ?? '').trim()) || 0);
  return Math.min(Math.max(c, 1), isBits(kind) ? MAX_BITS : MAX_REGS);
}

// The manual-add form: {host, port, unit} as numbers, or null when one is not usable.
export function checkDevice({ host, port, unit }) {
  const h = String(host ?? '').trim();
  if (!h || !/^[A-Za-z0-9.:-]+$/.test(h)) return null;
  const p = Number(String(port ?? '').trim() || 0) || 502;
  const u = String(unit ?? '').trim() === '' ? NaN : Number(unit);
  if (!Number.isInteger(p) || p < 1 || p > 65535) return null;
  if (!Number.isInteger(u) || u < 0 || u > 255) return null;
  return { host: h, port: p, unit: u };
}

export const devId = (d) => `${d.host}:${d.port}:${d.unit}`;

// A SunSpec point as the reader's form: holding registers at the point's register.
const SS_TYPES = { int16: 'i16', uint16: 'u16', acc32: 'u32', float32: 'f32', int32: 'i32', uint32: 'u32' };
export function pointToReader(model, point, one) {
  const type = SS_TYPES[point.type] ?? 'u16';
  const reg = model.addr + 2 + point.off;
  const sf = Number(point.sf) || 0;
  return {
    kind: 'holding', addr: String(reg + (one ? 1 : 0)), count: Math.max(1, MB_TYPES[type].n), type, order: 'be',
    factor: sf ? powerOfTen(sf) : '',
  };
}

// 10^sf written with a decimal comma: -2 → "0,01", 3 → "1000".
export function powerOfTen(sf) {
  if (sf >= 0) return `1${'0'.repeat(sf)}`;
  return `0,${'0'.repeat(-sf - 1)}1`;
}

// The watch entry that a successful read makes: its count is 1 for bits, the registers of the
// type, or the requested count for text.
export function watchFrom(req, form, name, id) {
  const bits = isBits(req.kind);
  const count = bits ? 1 : form.type === 'str' ? req.count : MB_TYPES[form.type].n;
  return {
    id, dev: req.dev, name, kind: req.kind, addr: req.addr, count, type: bits ? 'u16' : form.type,
    order: form.order, factor: bits ? '' : String(form.factor ?? ''), one: !!form.one,
  };
}

// What a watch entry shows after a read of its registers or bits.
export function watchValue(w, values) {
  if (isBits(w.kind)) return values?.length ? (values[0] ? t('Ein') : t('Aus')) : '–';
  const d = mbDecode(values, w.type, w.order, w.factor);
  return d.length ? mbFmt(d[0].v) : '–';
}

// "{function code} · {address as shown}" with the type and factor for registers.
export function watchRegister(w) {
  let s = `${MB_KINDS[w.kind]?.fc ?? '??'} · ${w.addr + (w.one ? 1 : 0)}`;
  if (!isBits(w.kind)) {
    s += ` · ${MB_TYPES[w.type]?.label ?? w.type}`;
    if (String(w.factor ?? '').trim()) s += ` · ×${w.factor}`;
  }
  return s;
}

// Saved devices first, then found ones that are not saved ({dev, fresh}).
export function deviceList(devs, found) {
  const have = new Set(devs.map(devId));
  return [...devs.map((dev) => ({ dev, fresh: false })),
    ...(found ?? []).filter((d) => !have.has(devId(d))).map((dev) => ({ dev, fresh: true }))];
}

export const deviceName = (d) => [d.manufacturer, d.model].filter(Boolean).join(' ') || d.name || t('Modbus-Gerät');

// What a saved device takes from a scan entry or a SunSpec answer's model 1.
export function fromScan(d) {
  const keep = ['host', 'port', 'unit', 'sunspec', 'base', 'manufacturer', 'model', 'serial', 'version'];
  const out = {};
  for (const k of keep) if (d[k] !== undefined) out[k] = d[k];
  out.sunspec = !!out.sunspec;
  return out;
}

export function fromSunspec(dev, ss) {
  const common = (ss?.models ?? []).find((m) => m.id === 1);
  const pick = (key) => {
    const p = common?.points?.find((q) => q.key === key);
    return p && typeof p.value === 'string' ? p.value : '';
  };
  return { ...dev, sunspec: true, base: ss.base, manufacturer: pick('Hersteller'), model: pick('Modell'),
    serial: pick('Seriennummer'), version: pick('Firmware') };
}
