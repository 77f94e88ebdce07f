/*
 * Checks, trims, reads and writes text without using the locale. valid_utf8, utf8_lossy and trim
 * rest on utf8_sequence, which judges one sequence at a time, while char_count merely counts the
 * bytes that start a character. The number and address readers give nothing on bad input, and the
 * JSON writers append to the caller's string.
 */
#include "base/text.hpp"

#include <charconv>
#include <cmath>

namespace text {
namespace {

// Length of the valid UTF-8 sequence at i, or 0 with *bad_len set to the length of the
// maximal invalid subpart there (what one U+FFFD replaces).
size_t utf8_sequence(std::string_view s, size_t i, size_t* bad_len) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = at(i);
  if (b0 < 0x80) return 1;
  // Allowed range of the second byte and number of continuation bytes, per lead byte.
  unsigned char lo = 0x80, hi = 0xBF;
  size_t need = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad_len = 1;
    return 0;
  }
  // On failure bad_len counts the bytes that still fitted: a text ending in E2 82 gives 2, so one
  // U+FFFD, while ED A0 80 fails at its second byte and gives 1.
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      *bad_len = k;
      return 0;
    }
    unsigned char b = at(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The Unicode White_Space property.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The white space character of `len` bytes at s[i], if the bytes are one well-formed character
// and it is white space.
bool white_at(std::string_view s, size_t i, size_t len) {
  size_t bad = 0;
  // The length test comes first because utf8_sequence reads s[i] unchecked. Demanding exactly len
  // bytes keeps a lone trailing byte from counting: the 85 that ends E2 80 85 is not taken for
  // U+0085.
  if (i + len > s.size() || utf8_sequence(s, i, &bad) != len) return false;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three. E3 80 80
  // becomes 0x3000.
  char32_t c = len == 1 ? b(0) : b(0) & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (b(k) & 0x3F);
  return is_white(c);
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    size_t n = utf8_sequence(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    size_t n = utf8_sequence(s, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // bad is at least 1 here, so the loop moves on.
      i += bad;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += !is_continuation(c);
  return n;
}

std::string_view trim(std::string_view s) {
  for (;;) {
    // White space characters take one to three bytes in UTF-8, so three lengths are tried at each
    // end; n reaching 4 means none fits.
    size_t n = 1;
    while (n <= 3 && !white_at(s, 0, n)) ++n;
    if (n > 3) break;
    s.remove_prefix(n);
  }
  for (;;) {
    size_t n = 1;
    while (n <= 3 && !(n <= s.size() && white_at(s, s.size() - n, n))) ++n;
    if (n > 3) break;
    s.remove_suffix(n);
  }
  return s;
}

std::optional<uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint16_t v = 0;
  // Leading zeros pass, and "65536" comes back as out of range.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Ipv4> parse_ipv4(std::string_view s) {
  if (s.size() > 15) return std::nullopt;
  Ipv4 out{};
  for (size_t part = 0; part < 4; ++part) {
    const size_t dot = s.find('.');
    // Parts 0 to 2 need a dot after them and part 3 must have none: "1.2.3" stops at part 2,
    // "1.2.3.4.5" at part 3.
    if ((part < 3) == (dot == std::string_view::npos)) return std::nullopt;  // too few or too many
    const std::string_view p = s.substr(0, dot);
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    out[part] = static_cast<uint8_t>(v);
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  }
  return out;
}

std::string ipv4_text(const Ipv4& a) {
  char buf[16];
  char* p = buf;
  for (size_t i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    p = std::to_chars(p, buf + sizeof buf, a[i]).ptr;
  }
  return std::string(buf, p);
}

void json_quote(std::string_view s, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Writes the run before c and starts the next one after it: for a, line feed, b this appends
    // a, then the escape, and b after the loop.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void json_number(double v, std::string& out) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char sci[40];
  // Without a precision to_chars gives the fewest digits that read back, at most 17: 1234.5
  // becomes "1.2345e+03".
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp10 = 0;
  ++p;
  // from_chars accepts a "-" but not a "+".
  if (*p == '+') ++p;
  std::from_chars(p, end, exp10);
  int kk = exp10 + 1;  // the decimal point comes after the first kk digits
  // Whole numbers: 1.7e12 has the digits "17" and kk 13, so 11 zeros and ".0" follow.
  if (kk >= n && kk <= 16) {
    out.append(digits, n);
    out.append(kk - n, '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: "12345" with kk 4 gives 1234.5.
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, n - kk);
  } else if (kk > -5 && kk <= 0) {
    // 0.001 has kk -2, so two zeros go before the 1; 1e-6 has kk -5 and takes the last branch.
    out += "0.";
    out.append(-kk, '0');
    out.append(digits, n);
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    char e[8];
    out.append(e, std::to_chars(e, e + sizeof e, kk - 1).ptr);
  }
}

}  // namespace text
