"""Modbus TCP peers for the end-to-end tests.

`Server` runs the libmodbus server of the test tree (`bv-modbus-server` in the
build folder) on one address and port, serving a register map per unit. `Fake`
is a scripted Modbus TCP peer in Python for what a well-behaved server never
does: stale transaction ids, bad lengths, one-byte exceptions, idle closes and
silence. `mbpoll()` reads through Debian's mbpoll client, the second opinion
on the server's values.

The SunSpec image (`sunspec_image`) is built here, from the same records the
tests compare the collector's decoding with.
"""

from __future__ import annotations

import os
import re
import socket
import struct
import subprocess
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

from .proc import OutputLog, terminate

KINDS = ("holding", "input", "coil", "discrete")
FC = {"coil": 1, "discrete": 2, "holding": 3, "input": 4}

# ---- register maps ----------------------------------------------------------------------


@dataclass
class Block:
    unit: int
    kind: str
    start: int
    values: list[int]


def unit1_blocks() -> list[Block]:
    """Unit 1: holding 0..99, input 30000..30019, coil 0..63, discrete 100..163."""
    return [Block(1, "holding", 0, [(i * 37 + 11) & 0xFFFF for i in range(100)]),
            Block(1, "input", 30000, [50000 + i for i in range(20)]),
            Block(1, "coil", 0, [1 if i % 3 == 0 else 0 for i in range(64)]),
            Block(1, "discrete", 100, [1 if i % 5 in (1, 2) else 0 for i in range(64)])]


def text_regs(s: str, n: int) -> list[int]:
    b = s.encode().ljust(2 * n, b"\0")
    return [b[2 * i] << 8 | b[2 * i + 1] for i in range(n)]


def u16(v: int) -> int:
    return v & 0xFFFF


def acc32(v: int) -> list[int]:
    return [v >> 16 & 0xFFFF, v & 0xFFFF]


@dataclass
class Model:
    id: int
    body: list[int]
    points: Optional[list[dict]] = None  # what the collector should report


def p(key, value, unit, off, typ, sf):
    return {"key": key, "off": off, "sf": sf, "type": typ, "unit": unit, "value": value}


def model_common() -> Model:
    body = (text_regs("Busvane Test", 16) + text_regs("SV-3000", 16) + text_regs("", 8) + text_regs("1.2.3", 8)
            + text_regs("SN0042", 16) + [126, 0])
    pts = [p("Hersteller", "Busvane Test", "", 0, "string", None), p("Modell", "SV-3000", "", 16, "string", None),
           p("Optionen", "", "", 32, "string", None), p("Firmware", "1.2.3", "", 40, "string", None),
           p("Seriennummer", "SN0042", "", 48, "string", None), p("Geräteadresse", 126.0, "", 64, "uint16", None)]
    return Model(1, body, pts)


def model_inverter() -> Model:
    b = [0] * 50
    vals = {0: 1234, 1: 411, 2: 412, 3: 413, 4: u16(-2), 5: 4001, 6: 4002, 7: 4003, 8: 2301, 9: 2302, 10: 2303,
            11: u16(-1), 12: 2500, 13: 0, 14: 5001, 15: u16(-2), 16: 2600, 17: 0, 18: u16(-150), 19: 0, 20: 98,
            21: 0, 24: 0, 25: 550, 26: u16(-2), 27: 4500, 28: u16(-1), 29: 2550, 30: 0, 31: 351, 32: 402,
            35: u16(-1), 36: 4, 37: 7}
    for k, v in vals.items():
        b[k] = v
    b[22:24] = acc32(123456789)
    b[38:40] = acc32(0x00010004)
    pts = [p("Leistung AC", 2500.0, "W", 12, "int16", 0), p("Zustand", "Einspeisung (MPP)", "", 36, "enum16", None),
           p("Ereignisse", ["AC-Trennung"], "", 38, "bitfield32", None), p("Strom AC", 12.34, "A", 0, "uint16", -2),
           p("Strom L1", 4.11, "A", 1, "uint16", -2), p("Strom L2", 4.12, "A", 2, "uint16", -2),
           p("Strom L3", 4.13, "A", 3, "uint16", -2), p("Spannung L1-N", 230.1, "V", 8, "uint16", -1),
           p("Spannung L2-N", 230.2, "V", 9, "uint16", -1), p("Spannung L3-N", 230.3, "V", 10, "uint16", -1),
           p("Spannung L1-L2", 400.1, "V", 5, "uint16", -1), p("Spannung L2-L3", 400.2, "V", 6, "uint16", -1),
           p("Spannung L3-L1", 400.3, "V", 7, "uint16", -1), p("Frequenz", 50.01, "Hz", 14, "uint16", -2),
           p("Scheinleistung", 2600.0, "VA", 16, "int16", 0), p("Blindleistung", -150.0, "var", 18, "int16", 0),
           p("Leistungsfaktor", 98.0, "%", 20, "int16", 0), p("Energie gesamt", 123456789.0, "Wh", 22, "acc32", 0),
           p("Strom DC", 5.5, "A", 25, "uint16", -2), p("Spannung DC", 450.0, "V", 27, "uint16", -1),
           p("Leistung DC", 2550.0, "W", 29, "int16", 0), p("Temperatur Gehäuse", 35.1, "°C", 31, "int16", -1),
           p("Temperatur Kühlkörper", 40.2, "°C", 32, "int16", -1),
           p("Zustand (Hersteller)", 7.0, "", 37, "uint16", None)]
    return Model(103, b, pts)


def model_mppt() -> Model:
    b = [u16(-2), u16(-1), 0, 0, 0, 0, 2, 0]
    b += [1] + text_regs("Ost", 8) + [812, 3501, 2842] + [0] * 8
    b += [2] + text_regs("", 8) + [790, 3420, 2701] + [0] * 8
    pts = [p("Ost: Strom", 8.12, "A", 17, "uint16", -2), p("Ost: Spannung", 350.1, "V", 18, "uint16", -1),
           p("Ost: Leistung", 2842.0, "W", 19, "uint16", 0), p("String 2: Strom", 7.9, "A", 37, "uint16", -2),
           p("String 2: Spannung", 342.0, "V", 38, "uint16", -1), p("String 2: Leistung", 2701.0, "W", 39, "uint16", 0)]
    return Model(160, b, pts)


def model_meter() -> Model:
    b = [0] * 105
    vals = {0: 1500, 4: u16(-2), 6: 2301, 7: 2299, 8: 2310, 13: u16(-1), 14: 4998, 15: u16(-2), 16: u16(-3000),
            17: u16(-1000), 18: u16(-1100), 19: u16(-900), 20: 0, 31: 95, 35: 0, 52: 0}
    for k, v in vals.items():
        b[k] = v
    b[36:38] = acc32(5000)
    b[44:46] = acc32(7000)
    pts = [p("Leistung gesamt", -3000.0, "W", 16, "int16", 0), p("Leistung L1", -1000.0, "W", 17, "int16", 0),
           p("Leistung L2", -1100.0, "W", 18, "int16", 0), p("Leistung L3", -900.0, "W", 19, "int16", 0),
           p("Strom gesamt", 15.0, "A", 0, "int16", -2), p("Spannung L1-N", 230.1, "V", 6, "int16", -1),
           p("Spannung L2-N", 229.9, "V", 7, "int16", -1), p("Spannung L3-N", 231.0, "V", 8, "int16", -1),
           p("Frequenz", 49.98, "Hz", 14, "int16", -2), p("Leistungsfaktor", 95.0, "%", 31, "int16", 0),
           p("Energie Einspeisung", 5000.0, "Wh", 36, "acc32", 0), p("Energie Bezug", 7000.0, "Wh", 44, "acc32", 0)]
    return Model(203, b, pts)


NAMES = {1: "Gerätedaten", 103: "Wechselrichter dreiphasig", 160: "MPP-Tracker (Strings)", 203: "Zähler dreiphasig"}


def sunspec_models() -> list[Model]:
    return [model_common(), model_inverter(), model_mppt(), model_meter()]


def sunspec_regs(models: list[Model], end: bool = True) -> list[int]:
    """"SunS", each model's header and body, and the end marker."""
    regs = [0x5375, 0x6E53]
    for m in models:
        regs += [m.id, len(m.body)] + m.body
    if end:
        regs += [0xFFFF, 0]
    return regs


def expected_models(models: list[Model], base: int) -> list[dict]:
    out, addr = [], base + 2
    for m in models:
        e = {"addr": addr, "id": m.id, "len": len(m.body), "name": NAMES.get(m.id, "")}
        if m.points is not None:
            e["points"] = m.points
        out.append(e)
        addr += len(m.body) + 2
    return out


def sunspec_blocks(unit: int = 126, base: int = 40000) -> list[Block]:
    return [Block(unit, "holding", base, sunspec_regs(sunspec_models()))]


def write_map(path: Path, blocks: list[Block]) -> Path:
    path.write_text("".join(f"{b.unit} {b.kind} {b.start} {' '.join(map(str, b.values))}\n" for b in blocks))
    return path


# ---- the libmodbus server ---------------------------------------------------------------


def server_binary() -> str:
    build = os.environ.get("BV_BUILD_DIR") or str(Path(__file__).resolve().parents[4] / "build")
    exe = Path(build) / "bv-modbus-server"
    if not exe.exists():
        raise FileNotFoundError(f"{exe} missing (build the tree first)")
    return str(exe)


class Server:
    """bv-modbus-server on host:port; `accepts` counts the connections it took."""

    def __init__(self, map_file: Path, host: str = "127.0.0.1", port: int = 502, wrap: Callable = lambda a: a):
        self.host, self.port = host, port
        self.proc = subprocess.Popen(wrap([server_binary(), host, str(port), str(map_file)]),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.log = OutputLog(self.proc, f"modbus-{host}:{port}")
        try:
            self.log.wait(r"^LISTENING$", timeout=10)
        except BaseException:
            self.close()
            raise

    @property
    def accepts(self) -> int:
        return sum(1 for _, ln in self.log.lines if ln.startswith("ACCEPT "))

    def output(self) -> str:
        return "\n".join(ln for _, ln in self.log.lines)

    def close(self) -> None:
        terminate(self.proc)


# ---- mbpoll -----------------------------------------------------------------------------


def mbpoll(host: str, port: int, unit: int, kind: str, addr: int, count: int) -> list[int]:
    """Values read by Debian's mbpoll (zero-based addresses, one poll)."""
    t = {"coil": "0", "discrete": "1", "input": "3", "holding": "4"}[kind]
    cp = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", str(unit), "-t", t, "-0", "-r", str(addr),
                         "-c", str(count), "-1", "-o", "2", host], capture_output=True, text=True, timeout=20)
    assert cp.returncode == 0, cp.stdout + cp.stderr
    found = re.findall(r"^\[(\d+)\]:\s+(-?\d+)", cp.stdout, re.M)
    assert len(found) == count, cp.stdout
    return [int(v) & 0xFFFF for _, v in found]


# ---- the scripted fake ------------------------------------------------------------------


@dataclass
class Req:
    conn: int     # connection number, from 1
    tid: int
    unit: int
    fc: int
    addr: int
    count: int

    def frame(self, body: bytes, tid: int | None = None, length: int | None = None) -> bytes:
        """An answer: MBAP header (length from the body unless given) and body."""
        n = len(body) + 1 if length is None else length
        return struct.pack(">HHHB", self.tid if tid is None else tid, 0, n, self.unit) + body

    def registers(self, values: list[int], **kw) -> bytes:
        return self.frame(bytes([self.fc, 2 * len(values)]) + b"".join(struct.pack(">H", v) for v in values), **kw)

    def exception(self, code: int | None) -> bytes:
        return self.frame(bytes([self.fc | 0x80]) if code is None else bytes([self.fc | 0x80, code]))


SILENT = b""  # answer nothing
CLOSE = None  # close the connection


@dataclass
class Fake:
    """A Modbus TCP peer whose answers a test scripts: `answer(req)` gives bytes to send, SILENT,
    CLOSE, or a list of these, sent in order.
    By default it serves `holding` (address → value) and answers exception 2 elsewhere.
    Every request is logged in `log`; `conns` counts accepted connections."""

    host: str = "127.0.0.1"
    port: int = 1502
    holding: dict[int, int] = field(default_factory=dict)
    answer: Optional[Callable[[Req], Optional[bytes]]] = None
    log: list[Req] = field(default_factory=list)
    conns: int = 0

    def __post_init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((self.host, self.port))
        self.sock.listen(64)
        self.lock = threading.Lock()
        self.closing = False
        self.open: list[socket.socket] = []
        threading.Thread(target=self._accept, daemon=True, name="modbus-fake").start()

    def default(self, r: Req) -> bytes:
        if r.fc != 3 or any(a not in self.holding for a in range(r.addr, r.addr + r.count)):
            return r.exception(2)
        return r.registers([self.holding[a] for a in range(r.addr, r.addr + r.count)])

    def serve_regs(self, start: int, regs: list[int]) -> None:
        for i, v in enumerate(regs):
            self.holding[start + i] = v

    def _accept(self) -> None:
        while not self.closing:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns += 1
                n = self.conns
                self.open.append(c)
            threading.Thread(target=self._serve, args=(c, n), daemon=True).start()

    def _serve(self, c: socket.socket, n: int) -> None:
        buf = b""
        try:
            while True:
                while len(buf) < 12:
                    chunk = c.recv(4096)
                    if not chunk:
                        return
                    buf += chunk
                tid, _, _, unit, fc, addr, count = struct.unpack(">HHHBBHH", buf[:12])
                buf = buf[12:]
                r = Req(n, tid, unit, fc, addr, count)
                with self.lock:
                    self.log.append(r)
                out = (self.answer or self.default)(r)
                for piece in out if isinstance(out, list) else [out]:
                    if piece is CLOSE:
                        return
                    if piece:
                        c.sendall(piece)
        except OSError:
            pass
        finally:
            c.close()

    def reads(self) -> list[tuple[int, int]]:
        with self.lock:
            return [(r.addr, r.count) for r in self.log]

    def close(self) -> None:
        self.closing = True
        self.sock.close()
        with self.lock:
            for c in self.open:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
