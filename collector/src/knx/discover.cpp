// Discovery without I/O: address texts, the search plan, reading answers and the search answer.
#include "knx/discover.hpp"
#include "base/text.hpp"
#include "platform/ifaces.hpp"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace discover {

const std::vector<Prefix>& builtin_prefixes() {
  static const std::vector<Prefix> list = {{192, 168, 178}, {192, 168, 0}, {192, 168, 1}, {192, 168, 2},
                                           {192, 168, 10},  {10, 0, 0},    {10, 0, 1},    {172, 16, 0}};
  return list;
}

Plan plan(std::string_view host_param, std::string_view nets_param, const std::vector<Ipv4>& interfaces,
          std::optional<std::string_view> stored_host) {
  Plan p;
  p.targets = ipv4_list(host_param);
  auto add = [&](const Prefix& c) {
    if (nets::searchable(c) && std::find(p.prefixes.begin(), p.prefixes.end(), c) == p.prefixes.end())
      p.prefixes.push_back(c);
  };
  auto of = [](const Ipv4& a) { return Prefix{a[0], a[1], a[2]}; };
  for (const auto& a : interfaces) add(of(a));
  if (stored_host)
    if (auto a = parse_ipv4(*stored_host)) add(of(*a));
  for (const auto& c : builtin_prefixes()) add(c);
  for (const auto& c : nets::prefixes_of(nets_param)) add(c);

  auto key = [](const Ipv4& a) { return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3]; };
  std::unordered_set<uint32_t> seen;
  // Named hosts enter the set first, so the prefix loop does not ask them a second time.
  for (const auto& a : p.targets) seen.insert(key(a));
  p.targets.reserve(p.targets.size() + p.prefixes.size() * 254);
  for (const auto& pre : p.prefixes) {
    for (unsigned n = 1; n <= 254; ++n) {
      const Ipv4 a{pre[0], pre[1], pre[2], static_cast<uint8_t>(n)};
      if (seen.insert(key(a)).second) p.targets.push_back(a);
    }
  }
  return p;
}

std::vector<Ipv4> interface_ipv4s() { return platform::interface_ipv4s(); }

std::optional<knxip::DeviceInfo> device_from(knxip::ByteView d, const knxip::Endpoint& sender) {
  auto f = knxip::parse_frame(d);
  if (!f) return std::nullopt;
  // The description is recorded under the sender's address with the standard port, whatever port
  // the datagram came from.
  if (f->service == knxip::DESCRIPTION_RESPONSE)
    return knxip::parse_dibs(f->body, knxip::Endpoint{sender.ip, knxip::PORT});
  if (f->service == knxip::SEARCH_RESPONSE) return knxip::parse_search_response(f->body, sender);
  return std::nullopt;
}

void Found::add(knxip::DeviceInfo d) {
  for (const auto& have : devices)
    if (have.host == d.host) return;
  // Kept sorted as it grows: the list stays short, and equal hosts never occur.
  auto at = std::upper_bound(devices.begin(), devices.end(), d.host,
                             [](const std::string& h, const knxip::DeviceInfo& x) { return h < x.host; });
  devices.insert(at, std::move(d));
}

nlohmann::json Found::answer(const std::vector<Prefix>& prefixes) const {
  nlohmann::json j;
  // Blocked means that no send succeeded and at least one was refused. A search that sent requests
  // and got no answer is merely empty.
  j["blocked"] = devices.empty() && sent == 0 && refused >= 1;
  j["devices"] = knxip::DeviceInfo::list_to_json(devices);
  j["networks"] = prefix_text(prefixes);
  return j;
}

// Takes an errno value; other send errors, such as ENETUNREACH, do not count as a refusal.
bool is_refusal(int e) { return e == EPERM || e == EACCES || e == EPIPE || e == EHOSTUNREACH; }

}  // namespace discover
