// Discovery without I/O: address texts, the search plan, reading answers and the search answer.
#include "knx/discover.hpp"
#include "base/text.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace discover {
namespace {

// A decimal number 0..255; `strict` refuses a leading "+" and leading zeros, and allows at most
// three digits.
std::optional<uint8_t> octet(std::string_view s, bool strict) {
  if (!strict && !s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || (strict && (s.size() > 3 || (s.size() > 1 && s[0] == '0')))) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(v);
}

template <class F>
void split(std::string_view text, char sep, F&& each) {
  for (;;) {
    const size_t at = text.find(sep);
    each(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

bool searchable(const Prefix& p) { return p[0] != 127 && !(p[0] == 169 && p[1] == 254); }

}  // namespace

std::vector<uint8_t> prefix_octets(std::string_view text) {
  std::vector<uint8_t> out;
  split(text, '.', [&](std::string_view part) {
    if (auto v = octet(part, false)) out.push_back(*v);
  });
  return out;
}

std::vector<Ipv4> ipv4_list(std::string_view text) {
  std::vector<Ipv4> out;
  split(text, ',', [&](std::string_view part) {
    if (auto a = parse_ipv4(text::trim(part))) out.push_back(*a);
  });
  return out;
}

std::vector<std::string> prefix_text(const std::vector<Prefix>& prefixes) {
  std::vector<std::string> out;
  out.reserve(prefixes.size());
  for (const auto& p : prefixes) out.push_back(fmt::format("{}.{}.{}.x", p[0], p[1], p[2]));
  return out;
}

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
    if (searchable(c) && std::find(p.prefixes.begin(), p.prefixes.end(), c) == p.prefixes.end())
      p.prefixes.push_back(c);
  };
  auto of = [](const Ipv4& a) { return Prefix{a[0], a[1], a[2]}; };
  for (const auto& a : interfaces) add(of(a));
  if (stored_host)
    if (auto a = parse_ipv4(*stored_host)) add(of(*a));
  for (const auto& c : builtin_prefixes()) add(c);
  split(nets_param, ',', [&](std::string_view entry) {
    entry = text::trim(entry);
    entry = entry.substr(0, entry.find('/'));
    auto o = prefix_octets(entry);
    if (o.size() >= 3) add(Prefix{o[0], o[1], o[2]});
  });

  auto key = [](const Ipv4& a) { return uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3]; };
  std::unordered_set<uint32_t> seen;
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

std::vector<Ipv4> interface_ipv4s() {
  std::vector<Ipv4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    Ipv4 a;
    std::memcpy(a.data(), &sin->sin_addr.s_addr, 4);
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

std::optional<knxip::DeviceInfo> device_from(knxip::ByteView d, const knxip::Endpoint& sender) {
  auto f = knxip::parse_frame(d);
  if (!f) return std::nullopt;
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
  j["blocked"] = devices.empty() && sent == 0 && refused >= 1;
  j["devices"] = knxip::DeviceInfo::list_to_json(devices);
  j["networks"] = prefix_text(prefixes);
  return j;
}

bool is_refusal(int e) { return e == EPERM || e == EACCES || e == EPIPE || e == EHOSTUNREACH; }

}  // namespace discover
