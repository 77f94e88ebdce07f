/*
 * Screens requests that carry no login by their headers, with cross_site_refusal as the entry
 * point. It first exempts the ingress proxy, then compares Origin with Host for requests that can
 * change something, and finally, if asked, checks that Host is a name an outside DNS zone would
 * not normally supply. Names are lower-cased before they are compared, and the helpers below rely
 * on that.
 */
#include "core/guard_origin.hpp"
#include "core/safe_prefix.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/env.hpp"
#include "http/json_out.hpp"

namespace guard {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The token must be given in lower case, since only the list's elements are lowered: "h2c,
// WebSocket" matches "websocket" at its second element.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (lower(trim(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool websocket_upgrade(const http::Request& req) {
  for (const auto& h : req.headers)
    if (lower(h.name) == "upgrade" && has_token(h.value, "websocket")) return true;
  return false;
}

// The authority of an Origin value, lower-cased; nothing for "null" and anything unparsable.
std::optional<std::string> origin_authority(std::string_view origin) {
  origin = trim(origin);
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  return lower(rest);
}

// No Origin header means not foreign. With several, one mismatch is enough, and an Origin without
// any Host to compare it to counts as foreign.
bool foreign_origin(const http::Request& req) {
  auto host = req.header("host");
  for (const auto& h : req.headers) {
    if (lower(h.name) != "origin") continue;
    auto auth = origin_authority(h.value);
    if (!auth || !host || *auth != lower(trim(*host))) return true;
  }
  return false;
}

bool ip_literal(const std::string& host) {
  unsigned char buf[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1;
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// Letters, digits, '-' and '_' in dot-separated, non-empty labels.
bool dns_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  char prev = 0;
  for (char c : name) {
    // Capitals fail here, so callers pass a lowered name. Remembering the previous character
    // catches empty labels such as "a..b".
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok || (c == '.' && prev == '.')) return false;
    prev = c;
  }
  return true;
}

bool under_local_domain(std::string_view name) {
  // The leading dot makes the suffix a whole label: "nas.lan" matches, "mylan.org" and "x.mylan"
  // do not.
  for (std::string_view suffix : {".local", ".lan", ".home.arpa", ".internal", ".localdomain"})
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  return false;
}

}  // namespace

std::string own_host_name() {
  // The zeroed buffer is one byte longer than the size passed on, so the name stays terminated
  // even when it fills the rest.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return lower(buf);
}

bool reachable_without_login(std::string_view host_header, std::string_view own_name) {
  std::string host = host_name_of(host_header);
  if (trim(host_header).empty() || ip_literal(host)) return true;
  if (!dns_name(host)) return false;
  if (host == "localhost" || (!own_name.empty() && host == own_name)) return true;
  return host.find('.') == std::string::npos || under_local_domain(host);
}

bool is_ingress_proxy(const http::Peer& peer) {
  std::string text = env::get_nonempty("BV_INGRESS_PROXY").value_or("172.30.32.2");
  unsigned char want[4];
  // An unparsable setting matches no peer; the default address applies only when the variable
  // yields nothing.
  if (inet_pton(AF_INET, text.c_str(), want) != 1) return false;
  const uint8_t* got = peer.bytes.data();
  if (peer.v6) {
    for (int i = 0; i < 10; ++i)
      if (peer.bytes[i] != 0) return false;
    if (peer.bytes[10] != 0xff || peer.bytes[11] != 0xff) return false;
    // In a mapped address the IPv4 part is bytes 12 to 15.
    got += 12;
  }
  return std::memcmp(got, want, 4) == 0;
}

std::string host_name_of(std::string_view v) {
  v = trim(v);
  std::string_view host;
  if (!v.empty() && v.front() == '[') {
    auto close = v.find(']');
    // "[::1]:8080" gives "[::1]". Without a closing bracket the whole text is kept, which then
    // fails both the literal and the name test.
    host = close == std::string_view::npos ? v : v.substr(0, close + 1);
  } else {
    host = v.substr(0, v.find(':'));
  }
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return lower(host);
}

bool safe_prefix(std::string_view v) {
  // The prefix goes into the login page, so quotes, angle brackets, dots and colons are refused.
  if (v.empty() || v[0] != '/') return false;
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ingress_prefix(const http::Request& req) {
  auto v = req.header("x-ingress-path");
  return v && safe_prefix(*v) ? *v : std::string();
}

std::optional<http::Response> cross_site_refusal(const http::Request& req, bool check_host) {
  // Any client can send the header, so it counts only together with the proxy's address.
  if (!ingress_prefix(req).empty() && is_ingress_proxy(req.peer)) return std::nullopt;
  // A WebSocket upgrade arrives as a GET but opens a two-way channel, so it is treated like a
  // changing method.
  bool changes = (req.method != "GET" && req.method != "HEAD") || websocket_upgrade(req);
  bool host_ok = !check_host || reachable_without_login(req.header("host").value_or(""), own_host_name());
  if ((changes && foreign_origin(req)) || !host_ok) return http::error_json(403, "nicht erlaubt");
  return std::nullopt;
}

}  // namespace guard
