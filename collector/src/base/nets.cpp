/*
 * Turns typed network texts into octets, addresses and /24 prefixes. The readers walk the parts
 * that split hands them and keep those that parse, so bad input shortens the list instead of
 * raising an error.
 */
#include "base/nets.hpp"

#include <fmt/format.h>

namespace nets {
namespace {

// A decimal number 0..255 with at most one leading "+"; leading zeros allowed.
std::optional<uint8_t> octet(std::string_view s) {
  // parse_port already accepts the wanted spelling, so only the upper bound is left to test: "007"
  // gives 7, "256" nothing.
  const auto v = text::parse_port(s);
  if (!v || *v > 255) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

}  // namespace

std::vector<uint8_t> prefix_octets(std::string_view text) {
  std::vector<uint8_t> out;
  split(text, '.', [&](std::string_view part) {
    if (auto v = octet(part)) out.push_back(*v);
  });
  return out;
}

std::vector<Ipv4> ipv4_list(std::string_view text) {
  std::vector<Ipv4> out;
  split(text, ',', [&](std::string_view part) {
    if (auto a = text::parse_ipv4(text::trim(part))) out.push_back(*a);
  });
  return out;
}

std::vector<std::string> prefix_text(const std::vector<Prefix>& prefixes) {
  std::vector<std::string> out;
  out.reserve(prefixes.size());
  for (const auto& p : prefixes) out.push_back(fmt::format("{}.{}.{}.x", p[0], p[1], p[2]));
  return out;
}

std::vector<Prefix> prefixes_of(std::string_view nets_text) {
  std::vector<Prefix> out;
  split(nets_text, ',', [&](std::string_view entry) {
    entry = text::trim(entry);
    entry = entry.substr(0, entry.find('/'));
    auto o = prefix_octets(entry);
    if (o.size() >= 3) out.push_back(Prefix{o[0], o[1], o[2]});
  });
  return out;
}

bool searchable(const Prefix& p) { return p[0] != 127 && !(p[0] == 169 && p[1] == 254); }

}  // namespace nets
