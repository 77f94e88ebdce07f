// The pure pieces of sending: the result record, frame tests and the request's texts.
#include "knx/send.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/store.hpp"

namespace knx::send {

// The order of the assignments does not matter: nlohmann::json keeps object members sorted by key,
// so the text starts with "confirmed" and ends with "tunnel_pa".
nlohmann::json SendResult::to_json() const {
  nlohmann::json j;
  j["ok"] = ok;
  j["confirmed"] = confirmed;
  j["ms"] = ms;
  j["tunnel_pa"] = tunnel_pa;
  j["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  return j;
}

// Reads the ten bytes of an acknowledgement: a six-byte header, then structure length, channel,
// sequence number and status. The size test comes first, so all fixed indexes below are in range.
std::optional<uint8_t> ack_status(knxip::ByteView d, uint8_t channel) {
  if (d.size() < 10 || d[0] != knxip::HEADER_LEN || d[1] != knxip::PROTOCOL_VERSION) return std::nullopt;
  // Both fields are big-endian; the length bytes 00 0a give 10.
  const unsigned service = d[2] << 8 | d[3], total = d[4] << 8 | d[5];
  // The stated length may be shorter than the datagram, so trailing bytes are tolerated, but it
  // may not claim more than arrived.
  if (service != knxip::TUNNELLING_ACK || total < 10 || total > d.size()) return std::nullopt;
  if (d[7] != channel || d[8] != 0) return std::nullopt;
  return d[9];
}

Con confirmation(knxip::ByteView c, uint16_t ga) {
  if (c.size() < 3 || c[0] != knxip::L_DATA_CON) return Con::none;
  // Length of the additional information, which shifts all later fields. With l = 0 the
  // destination is in bytes 6 and 7, with l = 4 in bytes 10 and 11.
  const size_t l = c[1];
  // Requires 8 + l bytes, which makes 7 + l, the highest index read below, valid.
  if (c.size() < 2 + l + 6) return Con::none;
  if ((c[6 + l] << 8 | c[7 + l]) != ga) return Con::none;
  // Bit 0 of the first control field is the error flag of a confirmation; set means that the bus
  // transmission failed.
  return (c[2 + l] & 0x01) ? Con::negative : Con::positive;
}

std::optional<knxip::Bytes> parse_hex(std::string_view text) {
  std::string digits;
  // Other characters are skipped, so "12 34" and "12:34" both leave 1234. The 0 of a "0x" prefix
  // does count: "0x12" leaves three digits and is refused for its odd length.
  for (char c : text)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) digits += c;
  if (digits.empty() || digits.size() % 2 != 0 || digits.size() > 28) return std::nullopt;
  auto nibble = [](char c) -> uint8_t {
    if (c <= '9') return static_cast<uint8_t>(c - '0');
    // Setting bit 0x20 turns an upper-case letter into lower case, so 'B' and 'b' both give 11.
    return static_cast<uint8_t>((c | 0x20) - 'a' + 10);
  };
  knxip::Bytes out;
  for (size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  return out;
}

std::string data_text(const knxip::GroupValue& value) {
  struct Text {
    std::string operator()(const knxip::GroupValue::Read&) const { return {}; }
    std::string operator()(const knxip::GroupValue::Small& s) const { return fmt::format("0x{:02x}", s.value); }
    std::string operator()(const knxip::GroupValue::Bytes& b) const { return store::hex(b.data.data(), b.data.size()); }
  };
  return std::visit(Text{}, value.v);
}

std::string event_text(bool read, std::string_view ga, std::string_view label, std::string_view client, bool ok) {
  return fmt::format("{} {} {} von {}{}", read ? "Leseanfrage an" : "Gesendet an", ga, label, client,
                     ok ? "" : " – fehlgeschlagen");
}

}  // namespace knx::send
