#pragma once
// Environment variables as the collector reads them: a value that is not valid UTF-8 counts as unset.
#include <optional>
#include <string>

namespace env {
std::optional<std::string> get(const char* name);
void set(const char* name, const std::string& value);
// Set to a non-empty value (BV_DB: an empty value counts as unset).
std::optional<std::string> get_nonempty(const char* name);
// Path of the add-on options file (/data/options.json; BV_ADDON_OPTIONS replaces it for tests).
std::string addon_options_path();
}  // namespace env
