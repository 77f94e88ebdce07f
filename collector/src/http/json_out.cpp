// Compact JSON writer: members in key byte order (nlohmann's object), invalid UTF-8 replaced,
// floats in the shortest round-trip form laid out like serde_json/ryu ("1.0", "1e20", "1e-7").
#include "http/json_out.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/text.hpp"

namespace http {
namespace {
using J = nlohmann::json;

void write_string(const std::string& s, std::string& out) {
  // Valid text is quoted without a copy; only damaged text pays for the repaired one. Object keys
  // take this path as well.
  if (text::valid_utf8(s)) {
    text::json_quote(s, out);
  } else {
    text::json_quote(text::utf8_lossy(s), out);
  }
}

template <class T>
void write_int(T v, std::string& out) {
  // The longest values, such as -9223372036854775808, take 20 characters, so to_chars always has
  // room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void write(const J& j, std::string& out) {
  switch (j.type()) {
    case J::value_t::null:
    case J::value_t::discarded: out += "null"; return;
    case J::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case J::value_t::number_integer: write_int(j.get<int64_t>(), out); return;
    case J::value_t::number_unsigned: write_int(j.get<uint64_t>(), out); return;
    case J::value_t::number_float: {
      double d = j.get<double>();
      // JSON has no text for NaN or infinity, so both are written as null.
      if (std::isfinite(d)) {
        text::json_number(d, out);
      } else {
        out += "null";
      }
      return;
    }
    case J::value_t::string: write_string(j.get_ref<const std::string&>(), out); return;
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        write(e, out);
      }
      out += ']';
      return;
    }
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        write_string(k, out);
        out += ':';
        write(v, out);
      }
      out += '}';
      return;
    }
    case J::value_t::binary: out += j.dump(); return;
  }
}

}  // namespace

std::string num(double v) {
  std::string out;
  text::json_number(v, out);
  return out;
}

std::string dump(const nlohmann::json& j) {
  std::string out;
  write(j, out);
  return out;
}

Response json(int status, const nlohmann::json& j) { return raw_json(status, dump(j)); }

// With the default null argument the answer is just {"ok":true}. Given {"accessPw":false} it is
// {"accessPw":false,"ok":true}, because members are sorted by key. A field named ok would replace
// the true set here.
Response ok_json(nlohmann::json fields) {
  nlohmann::json j = nlohmann::json::object();
  j["ok"] = true;
  if (fields.is_object())
    for (auto& [k, v] : fields.items()) j[k] = v;
  return json(200, j);
}

Response error_json(int status, std::string_view german_text) {
  nlohmann::json j = nlohmann::json::object();
  j["error"] = german_text;
  return json(status, j);
}

// The whole chain of causes goes to the log only; the client gets the outermost message.
Response write_failed(const Error& e) {
  spdlog::error("Nicht gespeichert: {}", e.chain());
  return error_json(500, e.message);
}

}  // namespace http
