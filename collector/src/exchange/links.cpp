/*
 * Cleans stored link lists and typed addresses, and asks an address whether a collector answers
 * there. An address is stripped first and then completed with scheme and port. The check puts its
 * path straight behind the address, so a trailing slash must be gone by then.
 */
#include "exchange/links.hpp"

#include <algorithm>

#include "base/http_client.hpp"
#include "base/text.hpp"
#include "exchange/transfer_names.hpp"

namespace links {

nlohmann::json clean_links(const nlohmann::json& given) {
  nlohmann::json out = nlohmann::json::array();
  if (!given.is_array()) return out;
  // The limit counts elements looked at, not entries kept: a valid entry behind 200 invalid ones
  // is not reached.
  const std::size_t n = std::min(given.size(), kMaxLinks);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = given[i];
    if (!e.is_object()) continue;
    auto name = e.find("name");
    auto url = e.find("url");
    if (name == e.end() || !name->is_string() || url == e.end() || !url->is_string()) continue;
    const auto& u = url->get_ref<const std::string&>();
    if (u.empty()) continue;
    out.push_back({{"name", std::string(transfer::first_chars(name->get_ref<const std::string&>(), kNameChars))},
                   {"url", std::string(transfer::first_chars(u, kUrlChars))}});
  }
  return out;
}

std::string trimmed_address(std::string_view typed) {
  std::string_view s = text::trim(typed);
  // Repeats until a round changes nothing: "box/ /" becomes "box/" in the first round and "box" in
  // the second.
  for (;;) {
    std::string_view before = s;
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    s = text::trim(s);
    if (s == before) return std::string(s);
  }
}

std::string normal_address(std::string_view trimmed) {
  std::string a(trimmed);
  if (!a.starts_with("http://") && !a.starts_with("https://")) a = "http://" + a;
  if (std::count(a.begin(), a.end(), ':') < 2) a += ":8780";
  return a;
}

bool address_chars_ok(std::string_view address) {
  for (unsigned char c : address) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
              c == '/' || c == '-' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool companion_answers(const std::string& address, const CheckLimits& limits) {
  httpc::Options opt;
  opt.connect_timeout = limits.timeout;
  opt.timeout = limits.timeout;
  opt.max_body = limits.max_body;
  auto out = httpc::get(address + "/api/ident", {}, opt);
  if (!out) return false;
  const auto& r = out.value();
  return r.status < 400 && r.body.find("busvane-collector") != std::string::npos;
}

}  // namespace links
