#pragma once
// Strict readers for request bodies and query strings. A refused request is answered by the
// HTTP layer itself with plain text: 400 (malformed), 415 (not JSON), 422 (wrong shape); a body
// past the limit is answered 413 by the router before it is read.
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "http/http.hpp"

namespace http {

enum class Kind { String, Bool, Int, UInt, Float, Object, Array, Any };

// One member of a request record, in declared order.
struct Field {
  std::string_view name;
  Kind kind = Kind::String;
  bool required = true;   // missing → 422 (body) / 400 (query)
  bool nullable = false;  // null accepted (and kept as null)
  // Range of Int/UInt members (unset: the full 64-bit range). Outside it the value is refused
  // like a number that does not fit its type (e.g. 0..255 for a byte).
  std::optional<int64_t> min, max;
};

struct Rejection {
  int status;        // 400, 415 or 422
  std::string text;  // plain text body
  Response response() const;
};

// Reads a JSON body into an object holding only the declared members (unknown members ignored;
// members not given and not required stay absent). Content type must be application/json (or
// +json): else 415. Malformed JSON: 400. Wrong member type, missing required member or a
// declared member given twice: 422. A JSON array is taken as the members in declared order
// when allow_array is true (more elements than fields: 400, like trailing characters).
std::optional<Rejection> read_json(const Request& req, std::span<const Field> fields,
                                   nlohmann::json& out, bool allow_array = true);

// Any JSON value with the same content-type and syntax rules; a member given twice inside it
// keeps its last value. kind Object or Array demands that kind at the top (else 422).
std::optional<Rejection> read_json_value(const Request& req, nlohmann::json& out,
                                         Kind kind = Kind::Any);

// Whether the text is one complete JSON text as the readers above take it: no byte-order mark,
// nothing after the value, nesting within the readers' depth limit. Builds no value.
bool json_text(std::string_view text);

// Reads the query string into an object of the declared members, parsed to their kinds (numbers
// and booleans as Rust's from_str reads them). Unknown parameters are ignored; a declared
// parameter given twice, missing when required, or not parseable: 400.
std::optional<Rejection> read_query(const Request& req, std::span<const Field> fields,
                                    nlohmann::json& out);

// The query as a map of texts (last value wins), decoded like a form ('+' is a space, invalid
// escapes stay, invalid UTF-8 becomes U+FFFD).
std::map<std::string, std::string> query_map(const Request& req);

// Percent-decoding ('+' stays '+' in paths, becomes ' ' in queries when plus_is_space).
// Strict: an invalid escape gives nullopt. Lenient: an invalid escape stays as it is.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space = false);
std::string percent_decode_lenient(std::string_view s, bool plus_is_space = false);

using text::utf8_lossy;
using text::valid_utf8;

}  // namespace http
