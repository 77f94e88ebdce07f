// Text forms of KNX addresses and the German texts of KNXnet/IP status codes.
#include <charconv>
#include <string>

#include "base/text.hpp"
#include "knxip/knxip.hpp"

namespace knxip {
namespace {

// A decimal number in unsigned 16-bit range: digits only, one leading "+" allowed.
std::optional<unsigned> parse_u16(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFF) return std::nullopt;
  }
  return v;
}

// Three parts separated by sep, each at most its limit.
std::optional<std::array<unsigned, 3>> three_parts(std::string_view text, char sep,
                                                   const std::array<unsigned, 3>& max) {
  text = text::trim(text);
  std::array<unsigned, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t at = text.find(sep);
    if ((i < 2) == (at == std::string_view::npos)) return std::nullopt;  // too few or too many parts
    const auto v = parse_u16(text.substr(0, at));
    if (!v || *v > max[i]) return std::nullopt;
    out[i] = *v;
    text = at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
  }
  return out;
}

// Written into one small buffer: address texts are made for every row of a history read.
std::string join3(unsigned a, unsigned b, unsigned c, char sep) {
  char buf[16];
  char* p = std::to_chars(buf, buf + 5, a).ptr;
  *p++ = sep;
  p = std::to_chars(p, p + 5, b).ptr;
  *p++ = sep;
  p = std::to_chars(p, p + 5, c).ptr;
  return std::string(buf, p);
}

}  // namespace

std::string ga_to_string(uint16_t ga) { return join3(ga >> 11, (ga >> 8) & 0x07, ga & 0xFF, '/'); }

std::string pa_to_string(uint16_t pa) { return join3(pa >> 12, (pa >> 8) & 0x0F, pa & 0xFF, '.'); }

std::optional<uint16_t> parse_ga(std::string_view text) {
  const auto p = three_parts(text, '/', {31, 7, 255});
  if (!p) return std::nullopt;
  return static_cast<uint16_t>(((*p)[0] << 11) | ((*p)[1] << 8) | (*p)[2]);
}

std::optional<uint16_t> parse_pa(std::string_view text) {
  const auto p = three_parts(text, '.', {15, 15, 255});
  if (!p) return std::nullopt;
  return static_cast<uint16_t>(((*p)[0] << 12) | ((*p)[1] << 8) | (*p)[2]);
}

std::string status_text(uint8_t status) {
  switch (status) {
    case 0x00: return "OK";
    case 0x21: return "Verbindungskanal unbekannt";
    case 0x22: return "Verbindungstyp nicht unterstützt";
    case 0x23: return "Verbindungsoption nicht unterstützt";
    case 0x24: return "Keine freien Tunnel mehr (alle belegt)";
    case 0x25: return "Keine weitere eindeutige Verbindung möglich";
    case 0x26: return "Datenverbindung gestört";
    case 0x27: return "KNX-Verbindung gestört";
    case 0x29: return "Tunnel-Schicht nicht unterstützt";
    default: return "Unbekannter Fehler";
  }
}

}  // namespace knxip
