// Text helpers of the HTTP layer: percent-decoding.
#include <cstdint>

#include "http/reader.hpp"

namespace http {
namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes escapes; an invalid escape either stops decoding (strict) or stays as it is.
bool decode(std::string_view s, bool plus_is_space, bool strict, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int h = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
      int l = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
      if (strict) return false;
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    out += c;
  }
  return true;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  if (!decode(s, plus_is_space, true, out)) return std::nullopt;
  return out;
}

std::string percent_decode_lenient(std::string_view s, bool plus_is_space) {
  std::string out;
  decode(s, plus_is_space, false, out);
  return out;
}

}  // namespace http
