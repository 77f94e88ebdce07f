// Compact JSON writer: members in key byte order (nlohmann's object), invalid UTF-8 replaced,
// floats in the shortest round-trip form laid out like serde_json/ryu ("1.0", "1e20", "1e-7").
#include "http/json_out.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "http/reader.hpp"

namespace http {
namespace {
using J = nlohmann::json;

void write_escaped(std::string_view s, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void write_string(const std::string& s, std::string& out) {
  if (valid_utf8(s)) {
    write_escaped(s, out);
  } else {
    write_escaped(utf8_lossy(s), out);
  }
}

template <class T>
void write_int(T v, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_num(double v, std::string& out);

void write(const J& j, std::string& out) {
  switch (j.type()) {
    case J::value_t::null:
    case J::value_t::discarded: out += "null"; return;
    case J::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case J::value_t::number_integer: write_int(j.get<int64_t>(), out); return;
    case J::value_t::number_unsigned: write_int(j.get<uint64_t>(), out); return;
    case J::value_t::number_float: {
      double d = j.get<double>();
      if (std::isfinite(d)) {
        append_num(d, out);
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

// Appends the shortest round-trip text of a finite double: std::to_chars finds the digits,
// and they are laid out as ryu does for JSON (decimal for exponents -5..16, else d.ddde±x).
void append_num(double v, std::string& out) {
  char sci[40];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp10 = 0;
  ++p;
  if (*p == '+') ++p;
  std::from_chars(p, end, exp10);
  int kk = exp10 + 1;  // the decimal point comes after the first kk digits
  if (kk >= n && kk <= 16) {
    out.append(digits, n);
    out.append(kk - n, '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, n - kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out.append(digits, n);
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    write_int(kk - 1, out);
  }
}
}  // namespace

std::string num(double v) {
  if (!std::isfinite(v)) return "null";
  std::string out;
  append_num(v, out);
  return out;
}

std::string dump(const nlohmann::json& j) {
  std::string out;
  write(j, out);
  return out;
}

Response json(int status, const nlohmann::json& j) { return raw_json(status, dump(j)); }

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

Response write_failed(const Error& e) {
  spdlog::error("Nicht gespeichert: {}", e.chain());
  return error_json(500, e.message);
}

}  // namespace http
