/*
 * Wraps getenv and setenv, turning an unset or badly encoded variable into nullopt, so that
 * callers have a single case of absence to handle.
 */
#include "base/env.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace env {

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!text::valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string> get_nonempty(const char* name) {
  auto v = get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string addon_options_path() { return get_nonempty("BV_ADDON_OPTIONS").value_or("/data/options.json"); }

// The 1 makes setenv overwrite an existing value.
void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace env
