// Which hosts, networks and ports a scan probes.
#include <algorithm>
#include <unordered_set>

#include "modbus/scan.hpp"

namespace modbus {

bool scannable(const nets::Ipv4& a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

std::vector<uint16_t> scan_ports(std::string_view text) {
  std::vector<uint16_t> out;
  nets::split(text, ',', [&](std::string_view part) {
    // Rejected parts do not use up one of the eight places; ports beyond the eighth are dropped
    // silently.
    if (auto p = text::parse_port(text::trim(part)); p && *p != 0 && out.size() < kMaxPorts) out.push_back(*p);
  });
  if (out.empty()) out.assign(std::begin(kDefaultPorts), std::end(kDefaultPorts));
  return out;
}

ScanPlan scan_plan(const ModbusScanQ& q, const std::vector<nets::Ipv4>& interfaces) {
  ScanPlan p;
  for (const auto& a : nets::ipv4_list(q.hosts.value_or("")))
    if (scannable(a)) p.hosts.push_back(a);
  auto add = [&](const nets::Prefix& c) {
    // One address decides for the whole /24, since none of the allowed ranges begins or ends
    // inside one.
    if (!nets::searchable(c) || !scannable({c[0], c[1], c[2], 0})) return;
    if (p.prefixes.size() >= kMaxPrefixes) return;
    if (std::find(p.prefixes.begin(), p.prefixes.end(), c) == p.prefixes.end()) p.prefixes.push_back(c);
  };
  // Interface networks go first and so have first claim on the 16 places.
  if (q.only != "1")
    for (const auto& a : interfaces) add({a[0], a[1], a[2]});
  for (const auto& c : nets::prefixes_of(q.nets.value_or(""))) add(c);

  auto key = [](const nets::Ipv4& a) {
    return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
  };
  std::unordered_set<uint32_t> seen;
  for (const auto& a : p.hosts) seen.insert(key(a));
  for (const auto& c : p.prefixes) {
    for (unsigned j = 1; j <= 254; ++j) {
      const nets::Ipv4 a{c[0], c[1], c[2], static_cast<uint8_t>(j)};
      if (seen.insert(key(a)).second) p.hosts.push_back(a);
    }
  }
  p.ports = scan_ports(q.ports.value_or(""));
  return p;
}

}  // namespace modbus
