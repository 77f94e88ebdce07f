"""A small KNXnet/IP client for tests: tunnelling client, discovery requests,
and a routing multicast listener and sender."""

from __future__ import annotations

import socket
import time
from typing import Callable

from . import frames as F


def udp_socket(bind: F.Endpoint = ("127.0.0.1", 0), sock: socket.socket | None = None) -> socket.socket:
    s = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(bind)
    return s


def recv_packet(s: socket.socket, timeout: float, want: Callable[[F.Packet], bool] = lambda p: True
                ) -> tuple[F.Packet, F.Endpoint]:
    """Next valid KNXnet/IP datagram on `s` accepted by `want`; others are skipped.
    Raises TimeoutError."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no matching KNXnet/IP datagram")
        s.settimeout(left)
        try:
            data, addr = s.recvfrom(2048)
        except socket.timeout:
            raise TimeoutError("no matching KNXnet/IP datagram") from None
        p = F.parse(data)
        if p and want(p):
            return p, addr


def of(service: int) -> Callable[[F.Packet], bool]:
    return lambda p: p.service == service


class TunnelClient:
    """Tunnelling client on one UDP socket. Requests go to the server's control
    endpoint; tunnelling frames to the data endpoint of its CONNECT_RESPONSE
    (its source address when the response names 0.0.0.0:0)."""

    def __init__(self, host: str = "127.0.0.1", port: int = F.KNX_PORT, local: str = "127.0.0.1",
                 sock: socket.socket | None = None):
        self.server = (host, port)
        self.data_ep = self.server
        self.sock = udp_socket((local, 0), sock)
        self.local = self.sock.getsockname()
        self.channel: int | None = None
        self.seq = 0
        self.response: F.ConnectResponse | None = None

    def send(self, datagram: bytes, to: F.Endpoint | None = None) -> None:
        self.sock.sendto(datagram, to or self.server)

    def recv(self, service: int | None = None, timeout: float = 3) -> F.Packet:
        return recv_packet(self.sock, timeout, (lambda p: True) if service is None else of(service))[0]

    def connect(self, layer: int = F.LAYER_LINK, timeout: float = 3) -> F.ConnectResponse:
        """Returns the parsed CONNECT_RESPONSE whatever its status; the channel
        is kept only when the status is 0."""
        self.send(F.connect_request(self.local, self.local, layer))
        p, src = recv_packet(self.sock, timeout, of(F.CONNECT_RESPONSE))
        r = self.response = F.parse_connect_response(p.body)
        if r.status == F.E_NO_ERROR:
            self.channel = r.channel
            self.data_ep = src if not r.data or r.data == ("0.0.0.0", 0) else r.data
        return r

    def heartbeat(self, timeout: float = 3) -> int:
        """CONNECTIONSTATE_REQUEST; returns the status of the response."""
        self.send(F.connectionstate_request(self.channel, self.local))
        return self.recv(F.CONNECTIONSTATE_RESPONSE, timeout).body[1]

    def send_tunnelling(self, cemi: bytes, seq: int | None = None, timeout: float = 1) -> F.TunnelFrame:
        """TUNNELLING_REQUEST and wait for its TUNNELLING_ACK (returned)."""
        seq = self.seq if seq is None else seq
        self.seq = (seq + 1) & 0xFF
        self.send(F.tunnelling_request(self.channel, seq, cemi), self.data_ep)
        return F.parse_tunnel(self.recv(F.TUNNELLING_ACK, timeout).body)

    def recv_tunnelling(self, timeout: float = 3, ack: bool = True) -> F.TunnelFrame:
        """Next TUNNELLING_REQUEST from the server, acknowledged unless `ack` is false."""
        t = F.parse_tunnel(self.recv(F.TUNNELLING_REQUEST, timeout).body)
        if ack:
            self.send(F.tunnelling_ack(t.channel, t.seq), self.data_ep)
        return t

    def recv_ldata(self, timeout: float = 3, want: Callable[[F.LData], bool] = lambda l: True) -> F.LData:
        deadline = time.monotonic() + timeout
        while True:
            ld = F.parse_ldata(self.recv_tunnelling(max(0.01, deadline - time.monotonic())).cemi)
            if ld and want(ld):
                return ld

    def disconnect(self, timeout: float = 1) -> int | None:
        """DISCONNECT_REQUEST; returns the response status, None when none came."""
        if self.channel is None:
            return None
        self.send(F.disconnect_request(self.channel, self.local))
        self.channel = None
        try:
            return self.recv(F.DISCONNECT_RESPONSE, timeout).body[1]
        except TimeoutError:
            return None

    def close(self) -> None:
        try:
            self.disconnect()
        finally:
            self.sock.close()

    def __enter__(self) -> "TunnelClient":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def describe(host: str = "127.0.0.1", port: int = F.KNX_PORT, local: str = "127.0.0.1",
             timeout: float = 2) -> F.DeviceInfo | None:
    with udp_socket((local, 0)) as s:
        s.sendto(F.description_request(s.getsockname()), (host, port))
        try:
            return F.parse_dibs(recv_packet(s, timeout, of(F.DESCRIPTION_RESPONSE))[0].body)
        except TimeoutError:
            return None


def search(local: str = "127.0.0.1", timeout: float = 1.5, group: str = F.ROUTING_GROUP,
           port: int = F.KNX_PORT) -> list[tuple[F.Endpoint, F.DeviceInfo | None]]:
    """SEARCH_REQUEST to the multicast group; every SEARCH_RESPONSE within `timeout`."""
    found = []
    with udp_socket((local, 0)) as s:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local))
        s.sendto(F.search_request(s.getsockname()), (group, port))
        deadline = time.monotonic() + timeout
        try:
            while True:
                p, _ = recv_packet(s, max(0.0, deadline - time.monotonic()), of(F.SEARCH_RESPONSE))
                found.append(F.parse_search_response(p.body))
        except TimeoutError:
            return found


class MulticastListener:
    """Joins the routing group on `iface` and records what arrives."""

    def __init__(self, group: str = F.ROUTING_GROUP, port: int = F.KNX_PORT, iface: str = "127.0.0.1",
                 sock: socket.socket | None = None):
        self.sock = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.bind((group, port))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton(group) + socket.inet_aton(iface))

    def recv(self, service: int | None = None, timeout: float = 3) -> tuple[F.Packet, F.Endpoint]:
        return recv_packet(self.sock, timeout, (lambda p: True) if service is None else of(service))

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> "MulticastListener":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def multicast_send(datagram: bytes, group: str = F.ROUTING_GROUP, port: int = F.KNX_PORT,
                   iface: str = "127.0.0.1", sock: socket.socket | None = None) -> None:
    """Send one datagram to the multicast group through `iface` (loop-back on)."""
    s = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        s.sendto(datagram, (group, port))
    finally:
        if sock is None:
            s.close()


def routing_burst(n: int, group: int = 2, iface: str = "127.0.0.1") -> list[int]:
    """n routing indications (group writes from 1.1.1) to distinct addresses of main group `group`,
    sent at once; returns the destination addresses in sending order."""
    dsts = [F.ga(f"{group}/{i // 256}/{i % 256}") for i in range(n)]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for i, dst in enumerate(dsts):
            multicast_send(F.routing_indication(F.group_write_ind(0x1101, dst, i % 64)), iface=iface, sock=s)
    return dsts
