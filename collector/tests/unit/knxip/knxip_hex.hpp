/*
 * Converts between bytes and spaced hexadecimal text, so that tests can write frames as text and
 * get readable mismatches. hex accepts digits in either case and throws on malformed text, while
 * to_hex writes one fixed form, upper case with single spaces. Sending text through both therefore
 * normalises it for comparison. The printers at the end build on this to describe telegrams in
 * gtest failures.
 */
#pragma once
// Test helpers for the frame codec: byte strings written as spaced hexadecimal.
#include <cctype>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "knxip/knxip.hpp"

namespace knxip_test {

inline knxip::Bytes hex(std::string_view s) {
  knxip::Bytes out;
  // The high digit waiting for its partner, or -1 for none. "1A" first stores 1, then appends 1 <<
  // 4 | 10 = 0x1A.
  int hi = -1;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : std::isxdigit(static_cast<unsigned char>(c))
                      ? std::toupper(static_cast<unsigned char>(c)) - 'A' + 10
                      : throw std::invalid_argument("bad hex");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  // A digit without a partner is an error in the test's own text, so it is not dropped silently.
  if (hi >= 0) throw std::invalid_argument("odd hex");
  return out;
}

inline std::string to_hex(knxip::ByteView b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 0x0F];
  }
  return s;
}

}  // namespace knxip_test

namespace knxip {

// Readable failure messages for the records the tests compare.
inline void PrintTo(const Telegram& t, std::ostream* os) {
  *os << "Telegram{kind " << int(t.kind) << ", src " << pa_to_string(t.src) << ", dst " << t.dst
      << (t.is_group ? " group" : " individual") << ", hops " << int(t.hops)
      << (t.repeated ? ", repeated" : "") << ", apci " << t.apci << ", small "
      << (t.small ? std::to_string(*t.small) : "-") << ", data [" << knxip_test::to_hex(t.data)
      << "], raw [" << knxip_test::to_hex(t.raw) << "]}";
}

// Has to be in namespace knxip, where gtest's lookup finds it by the argument's type.
inline void PrintTo(AckCode a, std::ostream* os) { *os << "AckCode " << int(a); }

}  // namespace knxip
