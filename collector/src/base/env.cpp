#include "base/env.hpp"

#include <cstdlib>

#include "http/reader.hpp"

namespace env {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!http::valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string> get_nonempty(const char* name) {
  auto v = get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace env
