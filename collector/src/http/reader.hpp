#pragma once
// Strict readers for request bodies and query strings. A refused request is answered by the
// HTTP layer itself with plain text: 400 (malformed), 415 (not JSON), 422 (wrong shape).
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace http {

enum class Kind { String, Bool, Int, UInt, Float, Object, Array, Any };

// One member of a request record, in declared order.
struct Field {
  std::string_view name;
  Kind kind = Kind::String;
  bool required = true;   // missing → 422 (body) / 400 (query)
  bool nullable = false;  // null accepted (and kept as null)
};

struct Rejection {
  int status;        // 400, 415 or 422
  std::string text;  // plain text body
  Response response() const { return text_response(); }
  Response text_response() const;
};

// Reads a JSON body into an object holding only the declared members (unknown members ignored).
// Content type must be application/json (or +json): else 415. Malformed JSON or a member given
// twice: 400. Wrong member type or missing required member: 422. A JSON array is taken as the
// members in declared order when allow_array is true (at most as many elements as fields).
std::optional<Rejection> read_json(const Request& req, std::span<const Field> fields,
                                   nlohmann::json& out, bool allow_array = true);

// Any JSON value (object or not), with the same content-type, syntax and duplicate rules.
std::optional<Rejection> read_json_value(const Request& req, nlohmann::json& out);

// Reads the query string into an object of the declared members, parsed to their kinds.
// Unknown parameters are ignored; a declared parameter given twice, or not parseable: 400.
std::optional<Rejection> read_query(const Request& req, std::span<const Field> fields,
                                    nlohmann::json& out);

// The query as a map of texts (last value wins), percent-decoded.
std::map<std::string, std::string> query_map(const Request& req);

// Percent-decoding ('+' stays '+' in paths, becomes ' ' in queries when plus_is_space).
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space = false);
bool valid_utf8(std::string_view s);

}  // namespace http
