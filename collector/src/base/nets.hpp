#pragma once
// Network texts shared by the KNX interface search and the Modbus scan: /24 prefixes read from
// typed texts, IPv4 lists, and the "a.b.c.x" form of a prefix.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace nets {

using Ipv4 = text::Ipv4;
using Prefix = std::array<uint8_t, 3>;  // the first three octets of a /24 network

// Octets read from a text split at ".": each part that is a decimal number 0..255 (leading
// zeros and one leading "+" allowed) gives one octet; other parts, empty ones included, are dropped.
std::vector<uint8_t> prefix_octets(std::string_view text);
// The IPv4 addresses of a comma-separated text (each part trimmed), in order, duplicates kept.
std::vector<Ipv4> ipv4_list(std::string_view text);
// "a.b.c.x" for every prefix.
std::vector<std::string> prefix_text(const std::vector<Prefix>& prefixes);

// The prefixes a comma-separated networks text names, in order: each part trimmed and cut
// before its first "/", read with prefix_octets; a part with at least three octets gives the
// prefix of its first three. Parts giving fewer are dropped; repeats are kept.
std::vector<Prefix> prefixes_of(std::string_view nets_text);

// Neither loopback (127/8) nor link-local (169.254/16): a network worth searching.
bool searchable(const Prefix& p);

// Calls each(part) for every part of text split at sep (empty parts included).
template <class F>
void split(std::string_view text, char sep, F&& each) {
  for (;;) {
    const size_t at = text.find(sep);
    each(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

}  // namespace nets
