// Compact JSON writer: members in key byte order (nlohmann's object), invalid UTF-8 replaced,
// floats in the shortest round-trip form laid out like serde_json/ryu ("1.0", "1e20", "1e-7").
#include "http/json_out.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "http/reader.hpp"

namespace http {
namespace {
using J = nlohmann::json;

void write_escaped(std::string_view s, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hex[(c >> 4) & 0xF];
          out += hex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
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

void write(const J& j, std::string& out) {
  switch (j.type()) {
    case J::value_t::null:
    case J::value_t::discarded: out += "null"; return;
    case J::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case J::value_t::number_integer: write_int(j.get<int64_t>(), out); return;
    case J::value_t::number_unsigned: write_int(j.get<uint64_t>(), out); return;
    case J::value_t::number_float: out += num(j.get<double>()); return;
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
  if (!std::isfinite(v)) return "null";
  // Shortest round-trip digits, then the layout ryu uses.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view e = sci.substr(e_pos + 1);
  if (e.front() == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp10);
  int n = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // position of the decimal point after the first kk digits
  if (kk >= n && kk <= 16) {
    out += digits;
    out.append(kk - n, '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk);
    out += '.';
    out += digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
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

}  // namespace http
