#include "core/api/api_platform.hpp"

#include <nlohmann/json.hpp>

#include "core/guard_core.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "platform/platform.hpp"

namespace api_platform {
namespace {

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the next code point of valid UTF-8 (request texts are checked by the reader).
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i++]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t c = extra == 0 ? b : b & (0x3F >> extra);
  for (int k = 0; k < extra && i < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return c;
}

// Reads the one text member `name` of the body and applies the local-peer rule. A refusal
// (malformed body first, then a peer that is not local) is the answer to send.
std::optional<http::Response> local_text(const http::Request& req, std::string_view name, std::string& out) {
  const http::Field fields[] = {{name, http::Kind::String}};
  nlohmann::json j;
  if (auto bad = http::read_json(req, fields, j)) return bad->response();
  if (auto refused = guard::local_only(req.peer)) return refused;
  out = j[std::string(name)].get<std::string>();
  return std::nullopt;
}

}  // namespace

bool url_allowed(std::string_view url) {
  if (url.substr(0, kSitePrefix.size()) != kSitePrefix) return false;
  for (size_t i = 0; i < url.size();) {
    char32_t c = next_code_point(url, i);
    if (white_space(c) || c == '"' || c == '\'') return false;
  }
  return true;
}


void open_url(const App&, http::Request&& req, http::Reply reply) {
  std::string url;
  if (auto refused = local_text(req, "url", url)) {
    reply(std::move(*refused));
    return;
  }
  if (!url_allowed(url)) {
    reply(http::error_json(400, "Ungültige Anfrage"));
    return;
  }
  platform::open(url);
  reply(http::ok_json());
}

void reveal(const App&, http::Request&& req, http::Reply reply) {
  std::string path;
  if (auto refused = local_text(req, "path", path)) {
    reply(std::move(*refused));
    return;
  }
  platform::reveal(path);
  reply(http::ok_json());
}

}  // namespace api_platform
