/*
 * Builds Modbus TCP read requests and decodes the replies, without any input or output of its own.
 * Numbers of two bytes travel high byte first.
 */
#include "modbus/frame.hpp"

namespace modbus::frame {

std::array<uint8_t, 12> request(const Request& r) {
  return {static_cast<uint8_t>(r.transaction >> 8), static_cast<uint8_t>(r.transaction),
          0, 0,
          0, 6,
          r.unit, function_code(r.kind),
          static_cast<uint8_t>(r.addr >> 8), static_cast<uint8_t>(r.addr),
          static_cast<uint8_t>(r.count >> 8), static_cast<uint8_t>(r.count)};
}

std::optional<Header> header(std::span<const uint8_t, kHeader> b) {
  // The length counts the unit id, already read with the header, hence the body is one shorter: a
  // reply with one register has length 5 and body 4. The minimum of 2 leaves at least a function
  // code.
  const uint16_t length = static_cast<uint16_t>(b[4] << 8 | b[5]);
  if (length < 2 || length > 260) return std::nullopt;
  return Header{static_cast<uint16_t>(b[0] << 8 | b[1]), static_cast<uint16_t>(length - 1)};
}

Answer answer(const Request& r, std::span<const uint8_t> body) {
  const uint8_t fc = function_code(r.kind);
  if (!body.empty() && body[0] == (fc | 0x80)) return Exception{body.size() > 1 ? body[1] : uint8_t{0}};
  if (body.size() < 2 || body[0] != fc) return Broken{"unerwartete Antwort"};
  const size_t n = body[1];
  if (body.size() < n + 2) return Broken{"Antwort zu kurz"};
  const auto data = body.subspan(2, n);
  Values out(r.count, 0);
  if (r.kind == Kind::holding || r.kind == Kind::input) {
    if (n < 2u * r.count) return Broken{"Antwort zu kurz"};
    for (size_t i = 0; i < r.count; ++i) out[i] = static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
  } else {
    // Bits are packed from the lowest upwards: item 9 is bit 1 of the second byte.
    for (size_t i = 0; i < r.count && i / 8 < n; ++i) out[i] = (data[i / 8] >> (i % 8)) & 1;
  }
  return out;
}

}  // namespace modbus::frame
