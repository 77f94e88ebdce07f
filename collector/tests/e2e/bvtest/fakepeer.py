"""A scriptable fake KNXnet/IP server over UDP.

It plays the server side of every exchange the collector makes (connect,
heartbeat, disconnect, tunnelling both ways, search and description) and can
do what a well-behaved server like knxd never does: refuse a layer, answer
from a separate data endpoint or with 0.0.0.0:0, repeat or skip sequence
numbers, send single-byte bus acknowledgements, negative confirmations, bad
ACK status, malformed datagrams, delays and drops.

Usage:
    peer = FakePeer("127.0.0.2")                    # control endpoint 127.0.0.2:3671
    peer.refuse_layers[F.LAYER_BUSMON] = F.E_TUNNELLING_LAYER
    ... start the collector with host 127.0.0.2 ...
    peer.wait(F.CONNECT_REQUEST, count=2)
    seq = peer.send_tunnelling(F.group_write_ind(0x1101, F.ga("1/2/3"), 1))
    peer.wait_ack(seq)
    peer.close()

Every datagram that arrives is logged (`log`, a list of `Rx`) before any rule
runs. A rule per service type decides what happens: the built-in answer, a
handler of the test's own, nothing; with an optional delay and a number of
datagrams to drop first.
"""

from __future__ import annotations

import heapq
import itertools
import os
import selectors
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

from . import frames as F
from . import knxclient

Handler = Callable[["FakePeer", "Rx"], None]
DEFAULT = object()  # marker: use the built-in answer of the service


@dataclass
class Rx:
    """One received datagram."""
    t: float               # time.monotonic() on arrival
    via: str               # "control", "data" or "multicast"
    src: F.Endpoint
    raw: bytes
    packet: Optional[F.Packet]  # None for a datagram that is no valid KNXnet/IP frame
    dropped: bool = False  # a drop rule swallowed it

    @property
    def service(self) -> int | None:
        return self.packet.service if self.packet else None

    @property
    def body(self) -> bytes:
        return self.packet.body if self.packet else b""


@dataclass
class Rule:
    handler: Handler | None  # None: no answer
    delay: float = 0.0       # seconds before the handler runs
    drop: int = 0            # swallow this many more datagrams of the service first


@dataclass
class Ack:
    t: float
    channel: int
    seq: int
    status: int


@dataclass
class Tx:
    t: float
    to: F.Endpoint
    raw: bytes
    via: str


@dataclass
class _State:
    log: list[Rx] = field(default_factory=list)
    sent: list[Tx] = field(default_factory=list)
    acks: list[Ack] = field(default_factory=list)          # TUNNELLING_ACKs the client sent us
    sent_seqs: list[int] = field(default_factory=list)     # sequence numbers of our TUNNELLING_REQUESTs
    errors: list[BaseException] = field(default_factory=list)


class FakePeer:
    """Fake KNXnet/IP server.

    host, port: the control endpoint (default 127.0.0.2:3671).
    data_port: None answers tunnelling on the control socket; 0 or a number
        opens a separate data socket (0: system-chosen port) announced in the
        CONNECT_RESPONSE.
    multicast: also join the routing group on `mcast_iface` to answer SEARCH_REQUESTs.
    make_socket: socket factory (e.g. `netns.Peer.socket`) to live in another namespace.

    Knobs read by the built-in answers (change them at any time):
    channel, tunnel_pa, connect_status (int or callable(ConnectRequest) -> int),
    refuse_layers ({layer: status}), data_endpoint (announced; None = the real
    data socket, ("0.0.0.0", 0) for a NAT-style answer), crd (send the CRD),
    heartbeat_status, ack_status, confirm ("positive", "negative" or None),
    confirm_delay, dibs (description blocks), search_endpoint.
    """

    def __init__(self, host: str = "127.0.0.2", port: int = F.KNX_PORT, *, data_port: int | None = None,
                 multicast: bool = False, mcast_iface: str = "127.0.0.1", name: str = "fake-knx",
                 make_socket: Callable[[], socket.socket] | None = None):
        self._make = make_socket or (lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        self.channel = 7
        self.tunnel_pa = 0x11FA
        self.connect_status: int | Callable[[F.ConnectRequest], int] = F.E_NO_ERROR
        self.refuse_layers: dict[int, int] = {}
        self.data_endpoint: F.Endpoint | None = None
        self.crd = True
        self.heartbeat_status = F.E_NO_ERROR
        self.ack_status = F.E_NO_ERROR
        self.confirm: str | None = "positive"
        self.confirm_delay = 0.0
        self.dibs = F.default_dibs(name)
        self.search_endpoint: F.Endpoint | None = None
        self.client_control: F.Endpoint | None = None
        self.client_data: F.Endpoint | None = None
        self.connect_request: F.ConnectRequest | None = None
        self.next_seq = 0

        self.rules: dict[int, Rule] = {}
        self._builtin: dict[int, Handler] = {
            F.CONNECT_REQUEST: FakePeer._on_connect,
            F.CONNECTIONSTATE_REQUEST: FakePeer._on_connectionstate,
            F.DISCONNECT_REQUEST: FakePeer._on_disconnect,
            F.TUNNELLING_REQUEST: FakePeer._on_tunnelling_request,
            F.TUNNELLING_ACK: FakePeer._on_tunnelling_ack,
            F.SEARCH_REQUEST: FakePeer._on_search,
            F.DESCRIPTION_REQUEST: FakePeer._on_description,
        }
        self._st = _State()
        self._cond = threading.Condition()
        self._timers: list[tuple[float, int, Callable[[], None]]] = []
        self._tick = itertools.count()
        self._sel = selectors.DefaultSelector()
        self._wake_r, self._wake_w = os.pipe()
        self._sel.register(self._wake_r, selectors.EVENT_READ, None)
        self._socks: dict[str, socket.socket] = {}
        try:
            self._open("control", (host, port))
            if data_port is not None:
                self._open("data", (host, data_port))
            if multicast:
                s = knxclient.MulticastListener(iface=mcast_iface, sock=self._make()).sock
                self._register("multicast", s)
        except BaseException:
            self._close_sockets()
            raise
        self.control = self._socks["control"].getsockname()
        self.data = self._socks["data"].getsockname() if "data" in self._socks else self.control
        self._running = True
        self._thread = threading.Thread(target=self._loop, name=f"fakepeer-{host}:{port}", daemon=True)
        self._thread.start()

    # ------------------------------------------------------------ sockets and loop

    def _open(self, via: str, ep: F.Endpoint) -> None:
        s = self._make()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(ep)
        self._register(via, s)

    def _register(self, via: str, s: socket.socket) -> None:
        s.setblocking(False)
        self._socks[via] = s
        self._sel.register(s, selectors.EVENT_READ, via)

    def _close_sockets(self) -> None:
        for s in self._socks.values():
            self._sel.unregister(s)
            s.close()
        self._socks.clear()

    def _loop(self) -> None:
        while self._running:
            with self._cond:
                timeout = max(0.0, self._timers[0][0] - time.monotonic()) if self._timers else None
            for key, _ in self._sel.select(timeout):
                if key.data is None:
                    os.read(self._wake_r, 512)
                    continue
                try:
                    raw, src = key.fileobj.recvfrom(65535)
                except (BlockingIOError, ConnectionRefusedError):
                    continue
                self._receive(key.data, src, raw)
            self._run_due_timers()

    def _run_due_timers(self) -> None:
        while True:
            with self._cond:
                if not self._timers or self._timers[0][0] > time.monotonic():
                    return
                _, _, fn = heapq.heappop(self._timers)
            self._guard(fn)

    def _guard(self, fn: Callable[[], None]) -> None:
        try:
            fn()
        except Exception as e:  # reported by check() / close()
            with self._cond:
                self._st.errors.append(e)

    def after(self, delay: float, fn: Callable[[], None]) -> None:
        """Run fn on the peer's thread after `delay` seconds."""
        with self._cond:
            heapq.heappush(self._timers, (time.monotonic() + delay, next(self._tick), fn))
        os.write(self._wake_w, b"x")

    def _receive(self, via: str, src: F.Endpoint, raw: bytes) -> None:
        rx = Rx(time.monotonic(), via, src, raw, F.parse(raw))
        with self._cond:
            rule = self.rules.get(rx.service) if rx.packet else None
            if rule and rule.drop > 0:
                rule.drop -= 1
                rx.dropped = True
            self._st.log.append(rx)
            self._cond.notify_all()
        if rx.packet is None or rx.dropped:
            return
        handler = rule.handler if rule else self._builtin.get(rx.service)
        if handler is None:
            return
        if rule and rule.delay > 0:
            self.after(rule.delay, lambda: handler(self, rx))
        else:
            self._guard(lambda: handler(self, rx))

    # ------------------------------------------------------------ rules

    def rule(self, service: int, handler: Handler | None | object = DEFAULT, *, delay: float = 0.0,
             drop: int = 0) -> None:
        """Set what happens to datagrams of `service`: `handler(peer, rx)` (DEFAULT:
        the built-in answer, None: no answer), run `delay` s after arrival, after
        swallowing the next `drop` datagrams of that service."""
        h = self._builtin.get(service) if handler is DEFAULT else handler
        with self._cond:
            self.rules[service] = Rule(h, delay, drop)

    def silence(self, *services: int) -> None:
        """Answer nothing to these services (all, when none are named)."""
        for s in services or tuple(self._builtin):
            self.rule(s, None)

    # ------------------------------------------------------------ sending

    def send(self, datagram: bytes, to: F.Endpoint | None = None, via: str = "control") -> None:
        """Send raw bytes (anything, malformed too) from the control or data socket.
        Default destination: the client's control (via control) or data endpoint."""
        sock = self._socks.get(via) or self._socks["control"]
        dest = to or (self.client_data if via == "data" else self.client_control)
        if dest is None:
            raise RuntimeError("no client endpoint known yet")
        sock.sendto(datagram, dest)
        with self._cond:
            self._st.sent.append(Tx(time.monotonic(), dest, bytes(datagram), via))

    def reply(self, rx: Rx, datagram: bytes) -> None:
        """Answer a received datagram from the socket it arrived on, to its source
        (multicast requests are answered from the control socket)."""
        self.send(datagram, rx.src, "control" if rx.via == "multicast" else rx.via)

    def send_tunnelling(self, cemi: bytes, seq: int | None = None, channel: int | None = None) -> int:
        """TUNNELLING_REQUEST to the client's data endpoint from our data socket.
        `seq` None takes the next number (a given seq also sets the counter after
        it, so repeats and jumps are explicit). Returns the sequence number used."""
        with self._cond:
            seq = self.next_seq if seq is None else seq & 0xFF
            self.next_seq = (seq + 1) & 0xFF
            self._st.sent_seqs.append(seq)
        self.send(F.tunnelling_request(self.channel if channel is None else channel, seq, cemi), via="data")
        return seq

    def send_group_write(self, ga: str, value: int | bytes, src: int = 0x1101, seq: int | None = None,
                         **kw) -> int:
        """L_Data.ind of a group write (keywords as frames.ldata) through the tunnel."""
        return self.send_tunnelling(F.group_write_ind(src, F.ga(ga), value, **kw), seq)

    def send_bus_ack(self, byte: int = F.ACK) -> int:
        """A single-byte L_Busmon.ind (ACK 0xCC, NAK 0x0C, BUSY 0xC0 or any byte)."""
        return self.send_tunnelling(F.busmon_ack(byte))

    def disconnect_client(self, channel: int | None = None) -> None:
        self.send(F.disconnect_request(self.channel if channel is None else channel, self.control))

    def send_multicast(self, datagram: bytes, iface: str = "127.0.0.1") -> None:
        """Routing frames (indication, lost message, busy) to 224.0.23.12:3671."""
        knxclient.multicast_send(datagram, iface=iface, sock=self._make())

    # ------------------------------------------------------------ built-in answers

    @staticmethod
    def _endpoint(rx: Rx, announced: F.Endpoint) -> F.Endpoint:
        """Where to answer: the announced HPAI, the source for 0.0.0.0:0 (NAT)."""
        return rx.src if announced[0] == "0.0.0.0" else announced

    def _on_connect(self, rx: Rx) -> None:
        req = F.parse_connect_request(rx.body)
        self.connect_request = req
        self.client_control = self._endpoint(rx, req.control)
        self.client_data = self._endpoint(rx, req.data)
        status = self.connect_status(req) if callable(self.connect_status) else self.connect_status
        status = self.refuse_layers.get(req.layer, status)
        if status != F.E_NO_ERROR:
            self.send(F.connect_response(self.channel, status), self.client_control)
            return
        self.next_seq = 0
        data_ep = self.data_endpoint or self.data
        self.send(F.connect_response(self.channel, 0, data_ep, self.tunnel_pa if self.crd else None),
                  self.client_control)

    def _on_connectionstate(self, rx: Rx) -> None:
        req = F.parse_channel_request(rx.body)
        status = self.heartbeat_status if req.channel == self.channel else F.E_CONNECTION_ID
        self.send(F.connectionstate_response(req.channel, status), self._endpoint(rx, req.control))

    def _on_disconnect(self, rx: Rx) -> None:
        req = F.parse_channel_request(rx.body)
        self.send(F.disconnect_response(req.channel), self._endpoint(rx, req.control))

    def _on_tunnelling_request(self, rx: Rx) -> None:
        t = F.parse_tunnel(rx.body)
        self.reply(rx, F.tunnelling_ack(t.channel, t.seq, self.ack_status))
        ld = F.parse_ldata(t.cemi)
        if self.confirm and ld and ld.code == F.L_DATA_REQ:
            con = F.ldata_con(t.cemi, self.tunnel_pa, negative=self.confirm == "negative")
            self.after(self.confirm_delay, lambda: self.send_tunnelling(con))

    def _on_tunnelling_ack(self, rx: Rx) -> None:
        t = F.parse_tunnel(rx.body)
        with self._cond:
            self._st.acks.append(Ack(rx.t, t.channel, t.seq, t.status))
            self._cond.notify_all()

    def _on_search(self, rx: Rx) -> None:
        ep = F.parse_hpai(rx.body)
        dest = rx.src if ep[0] == "0.0.0.0" else ep
        self.send(F.search_response(self.search_endpoint or self.control, self.dibs), dest)

    def _on_description(self, rx: Rx) -> None:
        self.reply(rx, F.description_response(self.dibs))

    # ------------------------------------------------------------ inspection

    @property
    def log(self) -> list[Rx]:
        with self._cond:
            return list(self._st.log)

    @property
    def sent(self) -> list[Tx]:
        with self._cond:
            return list(self._st.sent)

    @property
    def acks(self) -> list[Ack]:
        with self._cond:
            return list(self._st.acks)

    def received(self, service: int | None = None) -> list[Rx]:
        return [r for r in self.log if service is None or r.service == service]

    def wait(self, service: int | None = None, count: int = 1, timeout: float = 10,
             pred: Callable[[Rx], bool] = lambda r: True, since: float = 0.0) -> list[Rx]:
        """Block until `count` datagrams of `service` (any, when None) matching
        `pred` and received at or after monotonic time `since` are logged."""
        def hits():
            return [r for r in self._st.log
                    if (service is None or r.service == service) and r.t >= since and pred(r)]
        with self._cond:
            if not self._cond.wait_for(lambda: len(hits()) >= count, timeout):
                name = F.SERVICE_NAMES.get(service, service)
                raise TimeoutError(f"fake peer: {len(hits())} of {count} {name} within {timeout} s; "
                                   f"log: {[r.packet or r.raw.hex() for r in self._st.log]}")
            return hits()

    def acked(self, seq: int) -> list[Ack]:
        """ACKs the client sent for our request with this sequence number."""
        return [a for a in self.acks if a.seq == seq]

    def wait_ack(self, seq: int, timeout: float = 5, count: int = 1) -> Ack:
        with self._cond:
            if not self._cond.wait_for(lambda: len([a for a in self._st.acks if a.seq == seq]) >= count,
                                       timeout):
                raise TimeoutError(f"fake peer: no ACK for sequence {seq} within {timeout} s")
        return self.acked(seq)[count - 1]

    def unacked(self) -> list[int]:
        """Sequence numbers we sent that no ACK answered (yet)."""
        got = {a.seq for a in self.acks}
        with self._cond:
            return [s for s in self._st.sent_seqs if s not in got]

    def clear(self) -> None:
        with self._cond:
            self._st.log.clear()
            self._st.acks.clear()
            self._st.sent.clear()
            self._st.sent_seqs.clear()

    def check(self) -> None:
        """Raise the first error a handler met (a test's own handler included)."""
        with self._cond:
            if self._st.errors:
                raise self._st.errors[0]

    def close(self) -> None:
        if self._running:
            self._running = False
            os.write(self._wake_w, b"x")
            self._thread.join(5)
            self._close_sockets()
            self._sel.close()
            os.close(self._wake_r)
            os.close(self._wake_w)
        self.check()

    def __enter__(self) -> "FakePeer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
