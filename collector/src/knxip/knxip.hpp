#pragma once
// KNXnet/IP and cEMI frame codec: builders for every datagram the collector sends, parsers for
// every one it reads, the text forms of KNX addresses and the German texts of status codes.
// Pure functions without I/O. Parsers take any bytes from the network: they never read past the
// given span, never throw and never abort; what they do not recognise gives nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace knxip {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// ---- constants --------------------------------------------------------------------------------

inline constexpr uint16_t PORT = 3671;
inline constexpr std::array<uint8_t, 4> MULTICAST_GROUP = {224, 0, 23, 12};
inline constexpr uint8_t HEADER_LEN = 0x06;
inline constexpr uint8_t PROTOCOL_VERSION = 0x10;

inline constexpr uint16_t SEARCH_REQUEST = 0x0201;
inline constexpr uint16_t SEARCH_RESPONSE = 0x0202;
inline constexpr uint16_t DESCRIPTION_REQUEST = 0x0203;
inline constexpr uint16_t DESCRIPTION_RESPONSE = 0x0204;
inline constexpr uint16_t CONNECT_REQUEST = 0x0205;
inline constexpr uint16_t CONNECT_RESPONSE = 0x0206;
inline constexpr uint16_t CONNECTIONSTATE_REQUEST = 0x0207;
inline constexpr uint16_t CONNECTIONSTATE_RESPONSE = 0x0208;
inline constexpr uint16_t DISCONNECT_REQUEST = 0x0209;
inline constexpr uint16_t DISCONNECT_RESPONSE = 0x020A;
inline constexpr uint16_t TUNNELLING_REQUEST = 0x0420;
inline constexpr uint16_t TUNNELLING_ACK = 0x0421;
inline constexpr uint16_t ROUTING_INDICATION = 0x0530;
inline constexpr uint16_t ROUTING_LOST_MESSAGE = 0x0531;
inline constexpr uint16_t ROUTING_BUSY = 0x0532;

inline constexpr uint8_t HPAI_IPV4_UDP = 0x01;
inline constexpr uint8_t TUNNEL_CONNECTION = 0x04;
inline constexpr uint8_t LAYER_LINK = 0x02;
inline constexpr uint8_t LAYER_BUSMONITOR = 0x80;
inline constexpr uint8_t DIB_DEVICE_INFO = 0x01;
inline constexpr uint8_t DIB_SUPP_SVC_FAMILIES = 0x02;
inline constexpr uint8_t FAMILY_TUNNELLING = 0x04;
inline constexpr uint8_t FAMILY_ROUTING = 0x05;

inline constexpr uint8_t L_DATA_REQ = 0x11;
inline constexpr uint8_t L_DATA_IND = 0x29;
inline constexpr uint8_t L_DATA_CON = 0x2E;
inline constexpr uint8_t L_BUSMON_IND = 0x2B;

// APCI class codes of Telegram::apci.
inline constexpr uint16_t APCI_GROUP_READ = 0;
inline constexpr uint16_t APCI_GROUP_RESPONSE = 1;
inline constexpr uint16_t APCI_GROUP_WRITE = 2;
inline constexpr uint16_t APCI_NONE = 0xFFFF;  // transport-layer frame without application data

// Telegram::kind.
inline constexpr uint8_t KIND_L_DATA_IND = 1;
inline constexpr uint8_t KIND_BUSMON = 2;
inline constexpr uint8_t KIND_L_DATA_CON = 3;

// ---- records ----------------------------------------------------------------------------------

// One parsed KNX frame. Every field is plain and settable (the remote pull builds these from rows).
struct Telegram {
  Bytes data;                   // APDU bytes after the APCI byte; empty for 6-bit values and no-APCI frames
  Bytes raw;                    // the whole cEMI frame as received
  std::optional<uint8_t> small; // 6-bit value of a group response/write carried in the APCI byte
  uint16_t src = 0;
  uint16_t dst = 0;             // group address when is_group, else individual
  uint16_t apci = APCI_NONE;
  bool is_group = false;
  bool repeated = false;        // repeat bit (0x20) of control field 1 clear
  uint8_t kind = 0;             // KIND_*
  uint8_t hops = 0;             // 0..7

  bool operator==(const Telegram&) const = default;
};

// Bus acknowledgement of a single-byte busmonitor frame; the value is the stored code.
enum class AckCode : uint8_t { ack = 0, nack = 1, busy = 2, other = 3 };

// Outcome of parse_cemi: nothing, a telegram, or an acknowledgement.
using Cemi = std::variant<std::monostate, Telegram, AckCode>;

// What discovery learns about one KNXnet/IP device.
struct DeviceInfo {
  std::string host;
  uint16_t port = 0;
  std::string name;
  std::string pa;
  std::string serial;
  std::string mac;
  std::string medium;
  bool tunnelling = false;
  bool routing = false;
  uint8_t tunnelling_version = 0;

  bool operator==(const DeviceInfo&) const = default;
  // Object with the ten members, keys in byte order.
  nlohmann::json to_json() const;
  static nlohmann::json list_to_json(const std::vector<DeviceInfo>& list);
};

// Value argument of group_request: a read, a write of a 6-bit value carried in the APCI byte
// (only the low six bits are sent), or a write of data bytes after the APCI byte.
struct GroupValue {
  struct Read {};
  struct Small { uint8_t value = 0; };
  struct Bytes { knxip::Bytes data; };
  std::variant<Read, Small, Bytes> v;

  GroupValue(Read r) : v(r) {}
  GroupValue(Small s) : v(s) {}
  GroupValue(Bytes b) : v(std::move(b)) {}
};

// IPv4 UDP endpoint as announced in an HPAI.
struct Endpoint {
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
  std::string ip_text() const;  // dotted form
};

// Outcome of parse_connect_response.
struct ConnectResponse {
  enum Outcome : uint8_t { too_short, rejected, accepted };
  Outcome outcome = too_short;
  uint8_t channel = 0;
  uint8_t status = 0;      // 0 also for a rejection whose only fault is a missing or wrong CRD
  uint16_t tunnel_pa = 0;  // accepted only: the tunnel's individual address

  bool operator==(const ConnectResponse&) const = default;
};

// A datagram that passed the header test, with its body cut to the declared total length.
struct Frame {
  uint16_t service = 0;
  ByteView body;  // points into the parsed datagram
};

struct TunnellingRequest {
  uint8_t channel = 0;
  uint8_t seq = 0;
  ByteView cemi;  // points into the parsed body
};

struct TunnellingAck {
  uint8_t channel = 0;
  uint8_t seq = 0;
  uint8_t status = 0;
  bool operator==(const TunnellingAck&) const = default;
};

// Body of CONNECTIONSTATE_RESPONSE.
struct ChannelStatus {
  uint8_t channel = 0;
  uint8_t status = 0;
  bool operator==(const ChannelStatus&) const = default;
};

// Result of decode_tpdu.
struct Tpdu {
  uint16_t apci = APCI_NONE;
  std::optional<uint8_t> small;
  ByteView data;  // points into the decoded bytes
};

// ---- builders (complete datagrams, header included; they cannot fail) -------------------------

Bytes frame(uint16_t service, ByteView body);
Bytes hpai(const Endpoint& ep);  // the 8-byte structure alone
Bytes connect_request(const Endpoint& local, uint8_t knx_layer);                        // 26 bytes
Bytes tunnelling_request(uint8_t channel, uint8_t seq, ByteView cemi);                  // 10 + cEMI
Bytes tunnelling_ack(uint8_t channel, uint8_t seq, uint8_t status = 0);                  // 10 bytes
Bytes connectionstate_request(uint8_t channel, const Endpoint& local);                  // 16 bytes
Bytes disconnect_request(uint8_t channel, const Endpoint& local);                       // 16 bytes
Bytes disconnect_response(uint8_t channel, uint8_t status = 0);                         // 8 bytes
Bytes search_request(const Endpoint& local);                                            // 14 bytes
Bytes description_request(const Endpoint& local);                                       // 14 bytes
// cEMI L_Data.req of a group telegram, 11 bytes plus data (no KNXnet/IP header). The NPDU length
// byte holds data + 1, so more than 254 data bytes cannot be expressed (the sender allows 14).
Bytes group_request(uint16_t group_address, const GroupValue& value);

// ---- parsers ----------------------------------------------------------------------------------

// Header test shared by every receiver: at least 6 bytes, 0x06 0x10, total length 6..size.
std::optional<Frame> parse_frame(ByteView datagram);

// One cEMI frame (L_Data.ind, L_Data.con, L_Busmon.ind) to a telegram or a bus acknowledgement.
// Frames are cut to their NPDU length or used as they are, never refused for a wrong check byte.
Cemi parse_cemi(ByteView cemi);
// TPDU from the TPCI byte on to APCI class, 6-bit value and data.
Tpdu decode_tpdu(ByteView tpdu);

// Bodies (the bytes after the 6-byte header).
ConnectResponse parse_connect_response(ByteView body);
// Where tunnelling requests of an accepted connection go: the data endpoint a CONNECT_RESPONSE
// body names, or the sender of the answer when it names 0.0.0.0 or port 0 (an interface behind
// NAT) or none at all.
Endpoint data_endpoint(ByteView connect_response_body, const Endpoint& sender);
std::optional<TunnellingRequest> parse_tunnelling_request(ByteView body);  // at least 4 bytes
std::optional<TunnellingAck> parse_tunnelling_ack(ByteView body);          // at least 4 bytes
std::optional<ChannelStatus> parse_connectionstate_response(ByteView body);  // at least 2 bytes
std::optional<uint8_t> parse_disconnect_request(ByteView body);  // channel id; at least 1 byte
uint16_t parse_routing_lost(ByteView body);                      // lost count, 0 when short
std::optional<Endpoint> parse_hpai(ByteView bytes);              // length byte 8
// Description blocks to a device; nothing unless a DEVICE_INFO block was read.
std::optional<DeviceInfo> parse_dibs(ByteView dibs, const Endpoint& device);
// SEARCH_RESPONSE body: the responder's HPAI, then its description blocks. A 0.0.0.0 HPAI
// (a device behind NAT) reports the sender's address and port instead.
std::optional<DeviceInfo> parse_search_response(ByteView body, const Endpoint& sender);

// ---- text forms -------------------------------------------------------------------------------

std::string ga_to_string(uint16_t ga);  // main/middle/sub
std::string pa_to_string(uint16_t pa);  // area.line.device
// Three decimal parts (one leading "+" allowed) after trimming white space; main <= 31,
// middle <= 7, sub <= 255 for "/" group addresses; area <= 15, line <= 15, device <= 255 for
// "." individual addresses. Anything else gives nothing.
std::optional<uint16_t> parse_ga(std::string_view text);
std::optional<uint16_t> parse_pa(std::string_view text);
std::string status_text(uint8_t status);

}  // namespace knxip
