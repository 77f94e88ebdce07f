#pragma once
// Modbus TCP frames of a read: the 12-byte request, the 7-byte answer header and the answer body.
// Pure, no I/O.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "modbus/modbus.hpp"

namespace modbus::frame {

constexpr size_t kHeader = 7;

struct Request {
  uint16_t transaction = 0;
  uint8_t unit = 0;
  Kind kind = Kind::holding;
  uint16_t addr = 0;
  uint16_t count = 0;
};
std::array<uint8_t, 12> request(const Request& r);

// The two fields of an answer header that count: its transaction id and the number of body
// bytes that follow (length − 1). Nothing when the length lies outside 2..260.
struct Header {
  uint16_t transaction = 0;
  uint16_t body = 0;
};
std::optional<Header> header(std::span<const uint8_t, kHeader> bytes);

// What one answer body means for the request.
struct Exception {
  uint8_t code = 0;
};
struct Broken {
  std::string text;  // "unerwartete Antwort", "Antwort zu kurz"
};
using Answer = std::variant<Values, Exception, Broken>;
Answer answer(const Request& r, std::span<const uint8_t> body);

}  // namespace modbus::frame
