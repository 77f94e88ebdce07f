/*
 * Parses JSON with nlohmann::json while a callback watches the keys for repeats, and narrows JSON
 * integers to int64_t.
 */
#include "base/strict_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace strict_json {

Fault parse_strict(std::string_view text, nlohmann::json& out) {
  std::vector<std::set<std::string>> seen;
  bool dup = false;
  nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) {
      seen.emplace_back();
    } else if (ev == E::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (ev == E::key) {
      if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) dup = true;
    }
    return true;
  };
  out = nlohmann::json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (out.is_discarded()) return Fault::syntax;
  if (dup) return Fault::duplicate;
  return Fault::none;
}

std::optional<int64_t> as_i64(const nlohmann::json& j) {
  // The parser stores non-negative integers as unsigned, so both kinds need a branch;
  // 9223372036854775808 and 1.0 give nothing.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(j.get<uint64_t>());
  return std::nullopt;
}

}  // namespace strict_json
