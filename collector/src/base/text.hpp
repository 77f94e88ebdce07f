#pragma once
// Text helpers shared by every layer: UTF-8 checks, Unicode trimming, numbers and IPv4 addresses
// in their text forms, JSON string quoting.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

bool valid_utf8(std::string_view s);
// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view s);
// Number of Unicode characters of a UTF-8 text (continuation bytes not counted).
std::size_t char_count(std::string_view s);

// The text without white space (the Unicode White_Space property) at either end.
std::string_view trim(std::string_view s);

// Decimal 0..65535 with at most one leading '+'; anything else (blanks, '-', letters) → nothing.
std::optional<uint16_t> parse_port(std::string_view s);

using Ipv4 = std::array<uint8_t, 4>;
// Dotted decimal: four parts 0..255 of one to three digits, no leading zero, nothing else.
std::optional<Ipv4> parse_ipv4(std::string_view s);
std::string ipv4_text(const Ipv4& a);

// Appends s as a JSON string (quotes, backslash and control bytes escaped; other bytes as they
// are, so s must be valid UTF-8 for valid JSON).
void json_quote(std::string_view s, std::string& out);
// Appends the shortest text that reads back to the same double (std::to_chars), laid out as ryu
// lays out JSON numbers: decimal for exponents -5..16 ("1.0", "1700000000000.0"), else d.ddde±x
// ("1e20", "1e-7"); "null" when v is not finite.
void json_number(double v, std::string& out);

}  // namespace text
