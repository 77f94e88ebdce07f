#pragma once
// Strict JSON text reading shared by the request readers and the stored documents.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace strict_json {

enum class Fault { none, syntax, duplicate };

// Parses text; a member given twice in any object is a fault, as is any syntax error.
Fault parse_strict(std::string_view text, nlohmann::json& out);
inline std::optional<nlohmann::json> parse_strict(std::string_view text) {
  nlohmann::json j;
  if (parse_strict(text, j) != Fault::none) return std::nullopt;
  return j;
}

// A JSON integer that fits 64 signed bits.
std::optional<int64_t> as_i64(const nlohmann::json& j);

}  // namespace strict_json
