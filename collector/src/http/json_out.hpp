#pragma once
// Writing JSON. Never throws on invalid UTF-8 (bytes are replaced by U+FFFD).
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.hpp"
#include "http/http.hpp"

namespace http {

std::string dump(const nlohmann::json& j);           // compact
Response json(int status, const nlohmann::json& j);  // application/json
Response ok_json(nlohmann::json fields = nullptr);   // {"ok":true, ...fields}
Response error_json(int status, std::string_view german_text);  // {"error": ...}
// A write the request asked for failed: logged with its causes, answered 500 with its message.
Response write_failed(const Error& e);

// Shortest round-trip text of a double (std::to_chars), as JSON writes numbers.
std::string num(double v);

}  // namespace http
