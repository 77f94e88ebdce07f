// KNXnet/IP frames: header, HPAI, the requests the collector sends and the bodies it reads.
#include "knxip/knxip.hpp"

#include <string>

namespace knxip {
namespace {

// Builds the datagrams the collector sends and takes apart the ones it receives, with 16-bit
// numbers high byte first. Outgoing requests all go through build, which puts the header before
// the body pieces. Incoming data goes through parse_frame first; the body parsers then work on the
// view it returns, test the length before they index, and copy nothing but small fields. Views in
// the results therefore last only as long as the received buffer.
void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Does no bounds test: the caller must make sure that at + 1 lies inside the span.
uint16_t get16(ByteView b, std::size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// Header plus the body given as pieces, built with one allocation.
Bytes build(uint16_t service, std::initializer_list<ByteView> pieces) {
  std::size_t body = 0;
  for (auto p : pieces) body += p.size();
  Bytes out;
  out.reserve(6 + body);
  out.push_back(HEADER_LEN);
  out.push_back(PROTOCOL_VERSION);
  put16(out, service);
  // The total length includes the header: a connect request with 20 body bytes writes 26. The
  // field has 16 bits, so a body may have at most 65529.
  put16(out, static_cast<uint16_t>(body + 6));
  for (auto p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The port goes high byte first: 3671 becomes 0x0E 0x57.
std::array<uint8_t, 8> hpai_bytes(const Endpoint& ep) {
  return {8, HPAI_IPV4_UDP, ep.ip[0], ep.ip[1], ep.ip[2], ep.ip[3],
          static_cast<uint8_t>(ep.port >> 8), static_cast<uint8_t>(ep.port & 0xFF)};
}

// CONNECTIONSTATE_REQUEST and DISCONNECT_REQUEST share their body: channel, reserved, HPAI.
Bytes channel_request(uint16_t service, uint8_t channel, const Endpoint& local) {
  const std::array<uint8_t, 2> head = {channel, 0x00};
  const auto h = hpai_bytes(local);
  return build(service, {head, h});
}

}  // namespace

std::string Endpoint::ip_text() const {
  std::string s;
  for (std::size_t i = 0; i < ip.size(); ++i) {
    if (i) s += '.';
    s += std::to_string(ip[i]);
  }
  return s;
}

Bytes frame(uint16_t service, ByteView body) { return build(service, {body}); }

Bytes hpai(const Endpoint& ep) {
  const auto h = hpai_bytes(ep);
  return Bytes(h.begin(), h.end());
}

Bytes connect_request(const Endpoint& local, uint8_t knx_layer) {
  const auto h = hpai_bytes(local);
  const std::array<uint8_t, 4> cri = {4, TUNNEL_CONNECTION, knx_layer, 0x00};
  // The same endpoint is given twice, for control and for data, so answers and tunnelled frames
  // arrive at one socket.
  return build(CONNECT_REQUEST, {h, h, cri});
}

Bytes tunnelling_request(uint8_t channel, uint8_t seq, ByteView cemi) {
  const std::array<uint8_t, 4> conn = {4, channel, seq, 0x00};
  return build(TUNNELLING_REQUEST, {conn, cemi});
}

Bytes tunnelling_ack(uint8_t channel, uint8_t seq, uint8_t status) {
  const std::array<uint8_t, 4> conn = {4, channel, seq, status};
  return build(TUNNELLING_ACK, {conn});
}

Bytes connectionstate_request(uint8_t channel, const Endpoint& local) {
  return channel_request(CONNECTIONSTATE_REQUEST, channel, local);
}

Bytes disconnect_request(uint8_t channel, const Endpoint& local) {
  return channel_request(DISCONNECT_REQUEST, channel, local);
}

Bytes disconnect_response(uint8_t channel, uint8_t status) {
  const std::array<uint8_t, 2> body = {channel, status};
  return build(DISCONNECT_RESPONSE, {body});
}

Bytes search_request(const Endpoint& local) {
  const auto h = hpai_bytes(local);
  return build(SEARCH_REQUEST, {h});
}

Bytes description_request(const Endpoint& local) {
  const auto h = hpai_bytes(local);
  return build(DESCRIPTION_REQUEST, {h});
}

std::optional<Frame> parse_frame(ByteView d) {
  if (d.size() < 6 || d[0] != HEADER_LEN || d[1] != PROTOCOL_VERSION) return std::nullopt;
  const uint16_t total = get16(d, 4);
  // The lower limit keeps total - 6 from wrapping. Bytes beyond the declared total are cut off: 20
  // received bytes with a total of 16 give a body of 10.
  if (total < 6 || total > d.size()) return std::nullopt;
  return Frame{get16(d, 2), d.subspan(6, total - 6u)};
}

Endpoint data_endpoint(ByteView body, const Endpoint& sender) {
  // Channel and status take two bytes and the HPAI eight, hence 10.
  if (body.size() >= 10) {
    if (auto ep = parse_hpai(body.subspan(2)); ep && ep->ip != std::array<uint8_t, 4>{} && ep->port != 0)
      return *ep;
  }
  return sender;
}

ConnectResponse parse_connect_response(ByteView b) {
  ConnectResponse r;
  // This leaves status at 0, so a caller must look at the outcome or the length before it takes 0
  // as acceptance.
  if (b.size() < 2) return r;
  r.channel = b[0];
  r.status = b[1];
  r.outcome = ConnectResponse::rejected;
  // The CRD starts at byte 10, after channel, status and HPAI: its type is at 11 and the tunnel
  // address at 12 and 13. Without a matching CRD the outcome stays rejected while status keeps 0.
  if (b.size() >= 14 && r.status == 0 && b[11] == TUNNEL_CONNECTION) {
    r.outcome = ConnectResponse::accepted;
    r.tunnel_pa = get16(b, 12);
  }
  return r;
}

std::optional<TunnellingRequest> parse_tunnelling_request(ByteView b) {
  if (b.size() < 4) return std::nullopt;
  // A body of exactly four bytes gives an empty cemi view.
  return TunnellingRequest{b[1], b[2], b.subspan(4)};
}

std::optional<TunnellingAck> parse_tunnelling_ack(ByteView b) {
  if (b.size() < 4) return std::nullopt;
  return TunnellingAck{b[1], b[2], b[3]};
}

std::optional<ChannelStatus> parse_connectionstate_response(ByteView b) {
  if (b.size() < 2) return std::nullopt;
  return ChannelStatus{b[0], b[1]};
}

std::optional<uint8_t> parse_disconnect_request(ByteView b) {
  if (b.empty()) return std::nullopt;
  return b[0];
}

uint16_t parse_routing_lost(ByteView b) { return b.size() >= 4 ? get16(b, 2) : 0; }

std::optional<Endpoint> parse_hpai(ByteView b) {
  if (b.size() < 8 || b[0] != 8) return std::nullopt;
  return Endpoint{{b[2], b[3], b[4], b[5]}, get16(b, 6)};
}

std::optional<DeviceInfo> parse_search_response(ByteView body, const Endpoint& sender) {
  auto ep = parse_hpai(body);
  if (!ep) return std::nullopt;
  // Address and port are replaced together; a port of 0 beside a real address is kept, unlike in
  // data_endpoint.
  if (ep->ip == std::array<uint8_t, 4>{}) ep = sender;
  // parse_hpai has already ensured eight bytes, so the subspan is valid; when nothing follows,
  // parse_dibs gives nothing.
  return parse_dibs(body.subspan(8), *ep);
}

}  // namespace knxip
