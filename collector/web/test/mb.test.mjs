import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  checkDevice, deviceList, fromSunspec, mbDecode, mbFmt, parseFactor, pointToReader, readerAddr, readerCount,
  watchFrom, watchRegister, watchValue,
} from '../src/mb/decode.js';

const vals = (regs, type, order = 'be', factor = '') => mbDecode(regs, type, order, factor).map((d) => d.v);

test('registers decode by type and word order', () => {
  const cases = [
    [[0x0001, 0x0000], 'u32', 'le', [1]],
    [[0x0001, 0x0000], 'u32', 'be', [65536]],
    [[0x0001, 0x0000, 0x0005], 'u32', 'be', [65536]], // the third register is ignored
    [[0xffff], 'i16', 'be', [-1]],
    [[0xffff], 'u16', 'be', [65535]],
    [[0xffff, 0xfffe], 'i32', 'be', [-2]],
    [[0x3f80, 0x0000], 'f32', 'be', [1]],
    [[0x0000, 0x3f80], 'f32', 'le', [1]],
    [[0x0000, 0x0000, 0x0001, 0x0000], 'u64', 'be', [65536]],
    [[0xffff, 0xffff, 0xffff, 0xffff], 'i64', 'be', [-1]],
    [[0x0001, 0x0002, 0x0003, 0x0004], 'u64', 'le', [0x0004000300020001]],
    [[0x00ab, 0x1234], 'hex', 'be', ['0x00AB', '0x1234']],
    [[0x4142, 0x0a43, 0x2000], 'str', 'be', ['ABC']], // control bytes dropped, trimmed
    [[0x3f80], 'f32', 'be', []], // too few registers
    [[], 'str', 'be', []],
  ];
  for (const [regs, type, order, want] of cases) assert.deepEqual(vals(regs, type, order), want, `${type} ${order} ${regs}`);
  assert.deepEqual(mbDecode([1, 2, 3, 4, 5], 'u32', 'be', ''), [{ i: 0, n: 2, v: 65538 }, { i: 2, n: 2, v: 196612 }]);
});

test('the factor takes a comma or a point and is ignored when 0 or not a number', () => {
  const cases = [['0,1', 234.5], ['0.1', 234.5], ['0', 2345], ['', 2345], ['x', 2345], ['1e1', 23450], ['-2', -4690]];
  for (const [f, want] of cases) assert.ok(Math.abs(vals([2345], 'u16', 'be', f)[0] - want) < 1e-9, f);
  assert.equal(parseFactor('1,5'), 1.5);
  assert.equal(parseFactor('1,2,3'), null);
  assert.deepEqual(vals([0x00ab], 'hex', 'be', '10'), ['0x00AB']); // not a number: unscaled
  assert.equal(mbFmt(vals([2345], 'u16', 'be', '0,1')[0]), '234,5');
});

test('values are formatted by size', () => {
  const cases = [[1234567, '1\u00a0234\u00a0567'], [3.14159265, '3,1416'], [12.34567, '12,346'], [-0.5, '-0,5'],
    ['abc', 'abc'], [2 ** 53, '9\u00a0007\u00a0199\u00a0254\u00a0740\u00a0992']];
  for (const [v, want] of cases) assert.equal(mbFmt(v), want, String(v));
});

test('reader address and count', () => {
  const addrs = [['40001', true, 40000], ['0', true, null], ['0', false, 0], ['65535', false, 65535],
    ['65536', false, null], ['65536', true, 65535], ['4x', false, null], ['', false, null], [' 12 ', false, 12]];
  for (const [s, one, want] of addrs) assert.equal(readerAddr(s, one), want, `${s} ${one}`);
  const counts = [['2', 'holding', 2], ['0', 'holding', 1], ['500', 'input', 125], ['5000', 'coil', 2000],
    ['x', 'discrete', 1], ['2000', 'discrete', 2000]];
  for (const [s, kind, want] of counts) assert.equal(readerCount(s, kind), want, `${s} ${kind}`);
});

test('the manual device form', () => {
  const cases = [
    [{ host: '192.168.1.9', port: '', unit: '1' }, { host: '192.168.1.9', port: 502, unit: 1 }],
    [{ host: 'inverter-1.lan', port: '0', unit: '0' }, { host: 'inverter-1.lan', port: 502, unit: 0 }],
    [{ host: 'fe80::1', port: '1502', unit: '255' }, { host: 'fe80::1', port: 1502, unit: 255 }],
    [{ host: 'a b', port: '502', unit: '1' }, null],
    [{ host: '', port: '502', unit: '1' }, null],
    [{ host: 'x', port: '70000', unit: '1' }, null],
    [{ host: 'x', port: '502', unit: '256' }, null],
    [{ host: 'x', port: '502', unit: '' }, null],
  ];
  for (const [form, want] of cases) assert.deepEqual(checkDevice(form), want, JSON.stringify(form));
});

test('a SunSpec point opens the reader', () => {
  const model = { id: 103, addr: 40069 };
  assert.deepEqual(pointToReader(model, { type: 'int16', off: 12, sf: -2 }, false),
    { kind: 'holding', addr: '40083', count: 1, type: 'i16', order: 'be', factor: '0,01' });
  assert.deepEqual(pointToReader(model, { type: 'acc32', off: 24, sf: 0 }, true),
    { kind: 'holding', addr: '40096', count: 2, type: 'u32', order: 'be', factor: '' });
  assert.equal(pointToReader(model, { type: 'float32', off: 0, sf: 3 }, false).factor, '1000');
  assert.equal(pointToReader(model, { type: 'pad', off: 0, sf: null }, false).type, 'u16');
});

test('watch entries', () => {
  const req = { dev: 'h:502:1', kind: 'holding', addr: 40000, count: 6 };
  const w = watchFrom(req, { type: 'u32', order: 'le', factor: '0,1', one: true }, 'Leistung', 'abc');
  assert.deepEqual(w, { id: 'abc', dev: 'h:502:1', name: 'Leistung', kind: 'holding', addr: 40000, count: 2, type: 'u32',
    order: 'le', factor: '0,1', one: true });
  assert.equal(watchRegister(w), '03 · 40001 · uint32 · ×0,1');
  assert.equal(watchValue(w, [100, 0]), '10');
  assert.equal(watchFrom(req, { type: 'str', order: 'be', factor: '', one: false }, 'n', 'x').count, 6);
  const bit = watchFrom({ ...req, kind: 'coil', addr: 3 }, { type: 'f32', order: 'be', factor: '2', one: false }, 'n', 'y');
  assert.deepEqual([bit.count, bit.factor, watchRegister(bit)], [1, '', '01 · 3']);
  assert.deepEqual([watchValue(bit, [1]), watchValue(bit, [0]), watchValue(bit, [])], ['Ein', 'Aus', '–']);
});

test('device list and SunSpec identity', () => {
  const saved = [{ host: 'a', port: 502, unit: 1 }];
  const found = [{ host: 'a', port: 502, unit: 1, sunspec: false }, { host: 'b', port: 1502, unit: 126, sunspec: true }];
  assert.deepEqual(deviceList(saved, found).map((e) => [e.dev.host, e.fresh]), [['a', false], ['b', true]]);
  const ss = { base: 40000, models: [{ id: 1, points: [{ key: 'Hersteller', value: 'X' }, { key: 'Modell', value: 'Y' },
    { key: 'Seriennummer', value: 'S1' }, { key: 'Firmware', value: '1.0' }] }] };
  assert.deepEqual(fromSunspec({ host: 'a', port: 502, unit: 1 }, ss), { host: 'a', port: 502, unit: 1, sunspec: true,
    base: 40000, manufacturer: 'X', model: 'Y', serial: 'S1', version: '1.0' });
});
