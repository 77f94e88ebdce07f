// Plain records of the HTTP layer: peer text, header lookup, simple answers.
#include "http/http.hpp"

#include <arpa/inet.h>
#include <strings.h>

namespace http {

std::string Peer::ip() const {
  // INET6_ADDRSTRLEN is long enough for both families. If inet_ntop fails, the result is an empty
  // string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

namespace {
bool same_name(std::string_view a, std::string_view b) {
  // The sizes are compared first, because strncasecmp alone would take a common prefix for a
  // match, and string views need not end in a null byte.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (same_name(h.name, name)) return h.value;
  return std::nullopt;
}

void Request::set_header(std::string_view name, std::string value) {
  // All entries with the name go, whatever their case, and the new one is appended at the end, so
  // its old position is not kept.
  std::erase_if(headers, [&](const Header& h) { return same_name(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

namespace {
Response with_body(int status, std::string body, const char* content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.header("Content-Type", content_type);
  return r;
}
}  // namespace

Response text(int status, std::string body) {
  return with_body(status, std::move(body), "text/plain; charset=utf-8");
}

Response empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response raw_json(int status, std::string body) {
  return with_body(status, std::move(body), "application/json");
}

}  // namespace http
