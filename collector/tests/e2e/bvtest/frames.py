"""KNXnet/IP and cEMI frames for the test bench: builders for every datagram a
peer or a client sends in our tests, and parsers for asserting on captured
traffic. Independent of the collector's own codec on purpose, so the two
check each other.
"""

from __future__ import annotations

import ipaddress
import struct
from dataclasses import dataclass, field

# Service types
SEARCH_REQUEST = 0x0201
SEARCH_RESPONSE = 0x0202
DESCRIPTION_REQUEST = 0x0203
DESCRIPTION_RESPONSE = 0x0204
CONNECT_REQUEST = 0x0205
CONNECT_RESPONSE = 0x0206
CONNECTIONSTATE_REQUEST = 0x0207
CONNECTIONSTATE_RESPONSE = 0x0208
DISCONNECT_REQUEST = 0x0209
DISCONNECT_RESPONSE = 0x020A
TUNNELLING_REQUEST = 0x0420
TUNNELLING_ACK = 0x0421
ROUTING_INDICATION = 0x0530
ROUTING_LOST_MESSAGE = 0x0531
ROUTING_BUSY = 0x0532

SERVICE_NAMES = {
    v: k for k, v in dict(globals()).items()
    if k.isupper() and isinstance(v, int) and 0x0200 <= v <= 0x0600
}

# Connection types and KNX layers of the CRI
TUNNEL_CONNECTION = 0x04
LAYER_LINK = 0x02
LAYER_BUSMON = 0x80

# Status codes
E_NO_ERROR = 0x00
E_CONNECTION_ID = 0x21
E_CONNECTION_TYPE = 0x22
E_CONNECTION_OPTION = 0x23
E_NO_MORE_CONNECTIONS = 0x24
E_NO_MORE_UNIQUE_CONNECTIONS = 0x25
E_DATA_CONNECTION = 0x26
E_KNX_CONNECTION = 0x27
E_TUNNELLING_LAYER = 0x29

# cEMI message codes
L_DATA_REQ = 0x11
L_DATA_IND = 0x29
L_DATA_CON = 0x2E
L_BUSMON_IND = 0x2B

# Single-byte bus acknowledgements
ACK = 0xCC
NAK = 0x0C
BUSY = 0xC0

KNX_PORT = 3671
ROUTING_GROUP = "224.0.23.12"


# ---------------------------------------------------------------- addresses

def ga(text: str) -> int:
    """'1/2/3' -> 0x0A03."""
    main, middle, sub = (int(p) for p in text.split("/"))
    return (main << 11) | (middle << 8) | sub


def ga_str(addr: int) -> str:
    return f"{addr >> 11 & 0x1F}/{addr >> 8 & 0x07}/{addr & 0xFF}"


def pa(text: str) -> int:
    """'1.1.5' -> 0x1105."""
    area, line, dev = (int(p) for p in text.split("."))
    return (area << 12) | (line << 8) | dev


def pa_str(addr: int) -> str:
    return f"{addr >> 12 & 0x0F}.{addr >> 8 & 0x0F}.{addr & 0xFF}"


Endpoint = tuple[str, int]


# ---------------------------------------------------------------- header, HPAI

def frame(service: int, body: bytes = b"") -> bytes:
    return struct.pack(">BBHH", 0x06, 0x10, service, 6 + len(body)) + bytes(body)


def hpai(endpoint: Endpoint, protocol: int = 0x01) -> bytes:
    host, port = endpoint
    return bytes([0x08, protocol]) + ipaddress.IPv4Address(host).packed + struct.pack(">H", port)


def parse_hpai(b: bytes) -> Endpoint:
    if len(b) < 8 or b[0] != 0x08:
        raise ValueError(f"bad HPAI {b[:8].hex()}")
    return str(ipaddress.IPv4Address(bytes(b[2:6]))), struct.unpack(">H", b[6:8])[0]


# ---------------------------------------------------------------- builders

def search_request(endpoint: Endpoint) -> bytes:
    return frame(SEARCH_REQUEST, hpai(endpoint))


def description_request(endpoint: Endpoint) -> bytes:
    return frame(DESCRIPTION_REQUEST, hpai(endpoint))


def dib_device_info(name: str = "fake-knx", individual: int = 0x1101, medium: int = 0x02,
                    serial: bytes = bytes.fromhex("00fa12345678"),
                    mac: bytes = bytes.fromhex("0200c0a80114"),
                    multicast: str = ROUTING_GROUP, status: int = 0, project: int = 0,
                    length: int = 54) -> bytes:
    """DEVICE_INFO block; `length` below 54 gives a truncated block."""
    raw_name = name.encode("latin-1")[:30].ljust(30, b"\0")
    b = (bytes([54, 0x01, medium, status]) + struct.pack(">HH", individual, project)
         + serial + ipaddress.IPv4Address(multicast).packed + mac + raw_name)
    return bytes([length]) + b[1:length]


def dib_supp_svc(families: list[tuple[int, int]] = ((0x02, 1), (0x03, 1), (0x04, 1), (0x05, 1))) -> bytes:
    body = b"".join(bytes([f, v]) for f, v in families)
    return bytes([2 + len(body), 0x02]) + body


def default_dibs(name: str = "fake-knx", **kw) -> bytes:
    return dib_device_info(name, **kw) + dib_supp_svc()


def search_response(endpoint: Endpoint, dibs: bytes) -> bytes:
    return frame(SEARCH_RESPONSE, hpai(endpoint) + dibs)


def description_response(dibs: bytes) -> bytes:
    return frame(DESCRIPTION_RESPONSE, dibs)


def cri(layer: int = LAYER_LINK, conn_type: int = TUNNEL_CONNECTION) -> bytes:
    return bytes([0x04, conn_type, layer, 0x00])


def connect_request(control: Endpoint, data: Endpoint | None = None, layer: int = LAYER_LINK) -> bytes:
    return frame(CONNECT_REQUEST, hpai(control) + hpai(data or control) + cri(layer))


def connect_response(channel: int, status: int = E_NO_ERROR, data: Endpoint | None = None,
                     individual: int | None = 0x11FF, crd_type: int = TUNNEL_CONNECTION) -> bytes:
    """CONNECT_RESPONSE. An error status carries only channel and status unless
    `data` is given; `individual=None` leaves the CRD out (body of 10 bytes)."""
    body = bytes([channel, status])
    if status == E_NO_ERROR or data is not None:
        body += hpai(data or ("0.0.0.0", 0))
        if individual is not None:
            body += bytes([0x04, crd_type]) + struct.pack(">H", individual)
    return frame(CONNECT_RESPONSE, body)


def connectionstate_request(channel: int, control: Endpoint) -> bytes:
    return frame(CONNECTIONSTATE_REQUEST, bytes([channel, 0]) + hpai(control))


def connectionstate_response(channel: int, status: int = E_NO_ERROR) -> bytes:
    return frame(CONNECTIONSTATE_RESPONSE, bytes([channel, status]))


def disconnect_request(channel: int, control: Endpoint) -> bytes:
    return frame(DISCONNECT_REQUEST, bytes([channel, 0]) + hpai(control))


def disconnect_response(channel: int, status: int = E_NO_ERROR) -> bytes:
    return frame(DISCONNECT_RESPONSE, bytes([channel, status]))


def tunnelling_request(channel: int, seq: int, cemi: bytes) -> bytes:
    return frame(TUNNELLING_REQUEST, bytes([0x04, channel, seq & 0xFF, 0x00]) + cemi)


def tunnelling_ack(channel: int, seq: int, status: int = E_NO_ERROR) -> bytes:
    return frame(TUNNELLING_ACK, bytes([0x04, channel, seq & 0xFF, status]))


def routing_indication(cemi: bytes) -> bytes:
    return frame(ROUTING_INDICATION, cemi)


def routing_lost_message(lost: int, device_state: int = 0, body_len: int = 4) -> bytes:
    """ROUTING_LOST_MESSAGE; `body_len` 2 gives the short body some routers send."""
    return frame(ROUTING_LOST_MESSAGE, (bytes([0x04, device_state]) + struct.pack(">H", lost))[:body_len])


def routing_busy(wait_ms: int = 100, device_state: int = 0, control: int = 0) -> bytes:
    return frame(ROUTING_BUSY, bytes([0x06, device_state]) + struct.pack(">HH", wait_ms, control))


# ---------------------------------------------------------------- cEMI

def tpdu(value: int | bytes | None = None, apci: int = 0x080) -> bytes:
    """TPDU (TPCI byte onwards) for unnumbered data. `value` an int: 6-bit
    value in the APCI byte; bytes: data after the APCI; None: APCI only."""
    first, second = (apci >> 8) & 0x03, apci & 0xFF
    if isinstance(value, int):
        return bytes([first, second | (value & 0x3F)])
    return bytes([first, second]) + (value or b"")


def group_write_tpdu(value: int | bytes) -> bytes:
    return tpdu(value, 0x080)


def group_response_tpdu(value: int | bytes) -> bytes:
    return tpdu(value, 0x040)


def group_read_tpdu() -> bytes:
    return tpdu(None, 0x000)


def ldata(code: int, src: int, dst: int, tpdu_bytes: bytes, *, group: bool = True, hops: int = 6,
          repeated: bool = False, priority: int = 3, confirm_error: bool = False,
          additional: bytes = b"", npdu_len: int | None = None, trailing: bytes = b"") -> bytes:
    """cEMI L_Data frame (L_Data.req/.ind/.con). `repeated` clears the
    do-not-repeat bit; `confirm_error` sets bit 0 of control field 1 (negative
    L_Data.con); `npdu_len` overrides the length byte; `trailing` appends bytes."""
    ctrl1 = 0x80 | (0x00 if repeated else 0x20) | 0x10 | (priority << 2) | (1 if confirm_error else 0)
    ctrl2 = (0x80 if group else 0x00) | ((hops & 7) << 4)
    length = len(tpdu_bytes) - 1 if npdu_len is None else npdu_len
    return (bytes([code, len(additional)]) + additional + bytes([ctrl1, ctrl2])
            + struct.pack(">HH", src, dst) + bytes([length & 0xFF]) + tpdu_bytes + trailing)


def group_write_ind(src: int, dst: int, value: int | bytes, code: int = L_DATA_IND, **kw) -> bytes:
    return ldata(code, src, dst, group_write_tpdu(value), **kw)


def group_request(dst: int, value: int | bytes | None) -> bytes:
    """The L_Data.req a client sends for a group write (value) or read (None)."""
    t = group_read_tpdu() if value is None else group_write_tpdu(value)
    return bytes([L_DATA_REQ, 0x00, 0xBC, 0xE0, 0, 0]) + struct.pack(">H", dst) + bytes([len(t) - 1]) + t


def ldata_con(req: bytes, src: int = 0x11FF, negative: bool = False) -> bytes:
    """L_Data.con answering an L_Data.req: same frame, message code 0x2E, the
    interface's source address, bit 0 of control field 1 set when negative."""
    L = req[1]
    s = bytearray(req)
    s[0] = L_DATA_CON
    s[2 + L] = (s[2 + L] & 0xFE) | (1 if negative else 0)
    s[4 + L:6 + L] = struct.pack(">H", src)
    return bytes(s)


def busmon_ack(byte: int = ACK) -> bytes:
    """L_Busmon.ind holding a single acknowledgement byte."""
    return bytes([L_BUSMON_IND, 0x00, byte])


def busmon_frame(src: int, dst: int, tpdu_bytes: bytes, *, group: bool = True, hops: int = 6,
                 repeated: bool = False, priority: int = 3, length: int | None = None,
                 standard: bool = True, checksum: bool = True) -> bytes:
    """L_Busmon.ind of a raw TP1 standard frame with its check byte."""
    ctrl = (0x80 if standard else 0x00) | (0x00 if repeated else 0x20) | 0x10 | (priority << 2)
    L = len(tpdu_bytes) - 1 if length is None else length
    raw = bytes([ctrl]) + struct.pack(">HH", src, dst) + bytes(
        [(0x80 if group else 0) | ((hops & 7) << 4) | (L & 0x0F)]) + tpdu_bytes
    if checksum:
        chk = 0xFF
        for b in raw:
            chk ^= b
        raw += bytes([chk])
    return bytes([L_BUSMON_IND, 0x00]) + raw


# ---------------------------------------------------------------- parsing

@dataclass
class Packet:
    """One KNXnet/IP datagram, split into header and body."""
    service: int
    body: bytes
    raw: bytes

    @property
    def name(self) -> str:
        return SERVICE_NAMES.get(self.service, f"0x{self.service:04X}")

    def __repr__(self) -> str:
        return f"Packet({self.name}, {self.body.hex()})"


def parse(data: bytes) -> Packet | None:
    """Header check as a KNXnet/IP receiver does it; None for anything else.
    The body is cut at the declared total length."""
    if len(data) < 6 or data[0] != 0x06 or data[1] != 0x10:
        return None
    service, total = struct.unpack(">HH", data[2:6])
    if total < 6 or total > len(data):
        return None
    return Packet(service, bytes(data[6:total]), bytes(data))


@dataclass
class ConnectRequest:
    control: Endpoint
    data: Endpoint
    conn_type: int
    layer: int


def parse_connect_request(body: bytes) -> ConnectRequest:
    return ConnectRequest(parse_hpai(body[0:8]), parse_hpai(body[8:16]), body[17], body[18])


@dataclass
class ConnectResponse:
    channel: int
    status: int
    data: Endpoint | None = None
    crd_type: int | None = None
    individual: int | None = None


def parse_connect_response(body: bytes) -> ConnectResponse:
    r = ConnectResponse(body[0], body[1])
    if len(body) >= 10:
        r.data = parse_hpai(body[2:10])
    if len(body) >= 14:
        r.crd_type, r.individual = body[11], struct.unpack(">H", body[12:14])[0]
    return r


@dataclass
class ChannelRequest:
    """CONNECTIONSTATE_REQUEST or DISCONNECT_REQUEST body."""
    channel: int
    control: Endpoint


def parse_channel_request(body: bytes) -> ChannelRequest:
    return ChannelRequest(body[0], parse_hpai(body[2:10]))


@dataclass
class TunnelFrame:
    """TUNNELLING_REQUEST (cemi set) or TUNNELLING_ACK (status set)."""
    channel: int
    seq: int
    status: int
    cemi: bytes


def parse_tunnel(body: bytes) -> TunnelFrame:
    return TunnelFrame(body[1], body[2], body[3], bytes(body[4:]))


@dataclass
class LData:
    code: int
    ctrl1: int
    ctrl2: int
    src: int
    dst: int
    tpdu: bytes
    additional: bytes = b""

    @property
    def is_group(self) -> bool:
        return bool(self.ctrl2 & 0x80)

    @property
    def apci(self) -> int | None:
        """10-bit APCI, None when the TPDU holds no APCI."""
        if len(self.tpdu) < 2:
            return None
        return ((self.tpdu[0] & 0x03) << 8) | self.tpdu[1]

    @property
    def small(self) -> int:
        return self.tpdu[1] & 0x3F

    @property
    def data(self) -> bytes:
        return self.tpdu[2:]

    @property
    def negative(self) -> bool:
        return bool(self.ctrl1 & 0x01)


def parse_ldata(cemi: bytes) -> LData | None:
    """cEMI L_Data.req/.ind/.con; None when not an L_Data frame or too short."""
    if len(cemi) < 2 or cemi[0] not in (L_DATA_REQ, L_DATA_IND, L_DATA_CON):
        return None
    L = cemi[1]
    s = cemi[2 + L:]
    if len(s) < 7:
        return None
    n = s[6]
    return LData(cemi[0], s[0], s[1], struct.unpack(">H", s[2:4])[0], struct.unpack(">H", s[4:6])[0],
                 bytes(s[7:8 + n]), bytes(cemi[2:2 + L]))


@dataclass
class DeviceInfo:
    name: str
    individual: int
    medium: int
    serial: bytes
    mac: bytes
    families: dict[int, int] = field(default_factory=dict)


def parse_dibs(b: bytes) -> DeviceInfo | None:
    info, families = None, {}
    while len(b) >= 2:
        n = b[0]
        if n < 2 or n > len(b):
            break
        if b[1] == 0x01 and n >= 54:
            info = DeviceInfo(b[24:54].split(b"\0")[0].decode("latin-1"), struct.unpack(">H", b[4:6])[0],
                              b[2], bytes(b[8:14]), bytes(b[18:24]))
        elif b[1] == 0x02:
            for i in range(2, n - 1, 2):
                families[b[i]] = b[i + 1]
        b = b[n:]
    if info:
        info.families = families
    return info


def parse_search_response(body: bytes) -> tuple[Endpoint, DeviceInfo | None]:
    return parse_hpai(body[:8]), parse_dibs(body[8:])
