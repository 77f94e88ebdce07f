// Request readers: JSON bodies into declared records, query strings into typed members.
// The rules follow serde: unknown members are skipped, a declared member given twice is a data
// error, errors are reported in the order the parser meets them.
#include "http/reader.hpp"

#include <strings.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

namespace http {
namespace {
using nlohmann::json;

constexpr int kMaxDepth = 128;  // nesting depth at which a body counts as malformed

// Text that is not JSON answers 400, while well-formed JSON that does not fit the declared fields
// answers 422. These helpers only build the rejection; inside parser callbacks it is thrown, and
// parse_body turns it back into a return value.
Rejection syntax_error(std::string_view msg) {
  return {400, "Failed to parse the request body as JSON: " + std::string(msg)};
}
Rejection data_error(std::string_view msg) {
  return {422, "Failed to deserialize the JSON body into the target type: " + std::string(msg)};
}
Rejection query_error(std::string_view msg) {
  return {400, "Failed to deserialize query string: " + std::string(msg)};
}

// application/json or application/<anything>+json, parameters allowed.
bool json_content_type(const Request& req) {
  auto ct = req.header("content-type");
  if (!ct) return false;
  std::string_view v = *ct;
  // Without a ';' find gives npos and substr takes the whole value. Only blanks before the ';' are
  // trimmed; a leading blank stays and makes is_token fail.
  std::string_view essence = v.substr(0, v.find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t'))
    essence.remove_suffix(1);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash), sub = essence.substr(slash + 1);
  // A second slash lands in sub and is refused here, since '/' is no token character. Bytes from
  // 0x80 up fail one of the two comparisons whether char is signed or not.
  auto is_token = [](std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
      if (c <= ' ' || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
        return false;
    return true;
  };
  if (!is_token(type) || !is_token(sub)) return false;
  auto ieq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
  };
  if (!ieq(type, "application")) return false;
  // The size test demands something before the suffix: "problem+json" passes, a bare "+json" does
  // not.
  return ieq(sub, "json") || (sub.size() > 5 && ieq(sub.substr(sub.size() - 5), "+json"));
}

std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string \"" + v.get_ref<const std::string&>() + "\"";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    default: return "null";
  }
}

int64_t lo_of(const Field& f) {
  return f.min.value_or(f.kind == Kind::UInt ? 0 : std::numeric_limits<int64_t>::min());
}

// The name serde gives the expected type.
std::string expected(const Field& f) {
  switch (f.kind) {
    case Kind::String: return "a string";
    case Kind::Bool: return "a boolean";
    case Kind::Float: return "f64";
    case Kind::Object: return "a map";
    case Kind::Array: return "a sequence";
    case Kind::Any: return "any valid JSON value";
    case Kind::Int:
    case Kind::UInt: break;
  }
  if (!f.min && !f.max) return f.kind == Kind::Int ? "i64" : "u64";
  static const struct {
    int64_t lo, hi;
    const char* name;
  } named[] = {{0, 255, "u8"},
               {0, 65535, "u16"},
               {0, 4294967295LL, "u32"},
               {-128, 127, "i8"},
               {-32768, 32767, "i16"},
               {-2147483648LL, 2147483647LL, "i32"}};
  // A UInt with max 255 gives 0 to 255 and is called u8. An Int from 0 to 10 matches no row and is
  // spelled out as "an integer from 0 to 10".
  int64_t lo = lo_of(f), hi = f.max.value_or(std::numeric_limits<int64_t>::max());
  for (const auto& n : named)
    if (n.lo == lo && n.hi == hi) return n.name;
  return "an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// Whether an integer lies in the member's range.
bool in_range(const Field& f, const json& v) {
  // The parser stores integers without a minus sign as unsigned, so for parsed bodies the signed
  // branch below sees the negative ones. A UInt refuses them there, because its lower bound is 0
  // unless min says otherwise.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // The sign of max is tested before the cast, which would turn a negative limit into a huge
    // one.
    if (f.max) return *f.max >= 0 && u <= static_cast<uint64_t>(*f.max);
    // Without a max, an Int still has to fit int64_t: 9223372036854775808 is refused, but a UInt
    // takes it.
    return f.kind == Kind::UInt || u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  int64_t i = v.get<int64_t>();
  return i >= lo_of(f) && (!f.max || i <= *f.max);
}

// Checks a member's value against its declared kind; throws the data error serde would give.
// For containers only the kind is known here (their contents are not parsed yet).
void check_member(const Field& f, const json& v) {
  auto fail = [&](std::string_view what) {
    throw data_error(std::string(f.name) + ": " + std::string(what) + ", expected " + expected(f));
  };
  if (v.is_null()) {
    // Null is settled before the kind is looked at: a nullable field takes it whatever its kind,
    // and Kind::Any takes it regardless of nullable.
    if (!f.nullable && f.kind != Kind::Any) fail("invalid type: null");
    return;
  }
  bool ok = false;
  switch (f.kind) {
    case Kind::String: ok = v.is_string(); break;
    case Kind::Bool: ok = v.is_boolean(); break;
    // Whole numbers count as floats too, so 5 is fine for a Float field.
    case Kind::Float: ok = v.is_number(); break;
    case Kind::Object: ok = v.is_object(); break;
    case Kind::Array: ok = v.is_array(); break;
    case Kind::Any: ok = true; break;
    case Kind::Int:
    case Kind::UInt:
      // 5.0 is not an integer here and gives "invalid type", whereas 300 for a u8 has the right
      // type and gives "invalid value: integer `300`, expected u8".
      if (!v.is_number_integer()) break;
      if (!in_range(f, v)) fail("invalid value: " + unexpected(v));
      ok = true;
      break;
  }
  if (!ok) fail("invalid type: " + unexpected(v));
}

// index is written only on a match. The pointer leads into the caller's fields, so it is valid
// only as long as they are.
const Field* find_field(std::span<const Field> fields, std::string_view name, size_t* index) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) {
      *index = i;
      return &fields[i];
    }
  return nullptr;
}

// nlohmann skips a byte order mark; a JSON reader that follows the RFC does not.
bool has_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

// Parses the body with a callback that sees every event in order. Returns the parse error.
std::optional<Rejection> parse_body(const Request& req, json& root, const json::parser_callback_t& cb) {
  if (!json_content_type(req)) return Rejection{415, "Expected request with `Content-Type: application/json`"};
  if (has_bom(req.body)) return syntax_error("expected value at line 1 column 1");
  try {
    // The callback runs while the text is being read, so whichever problem comes first decides the
    // answer: a member of the wrong type gives 422 even if the body is cut off after it. root is
    // assigned only when the whole parse succeeds.
    root = json::parse(req.body, cb, true, false);
  } catch (const Rejection& r) {
    return r;
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    // Drops the library's own tag, such as "[json.exception.parse_error.101] ", and keeps the
    // readable part with the position.
    if (what.starts_with("[json.exception.")) what.remove_prefix(what.find("] ") + 2);
    return syntax_error(what);
  }
  return std::nullopt;
}

// depth is the number of containers already open, 0 for the outermost. 127 nested levels pass; the
// 128th arrives with depth 127 and is refused.
void check_depth(int depth, json::parse_event_t ev) {
  if ((ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start) &&
      depth + 1 >= kMaxDepth)
    throw syntax_error("recursion limit exceeded");
}

}  // namespace

Response Rejection::response() const { return http::text(status, text); }

// Checks run inside the parser callback, and the accepted members are copied to out afterwards, so
// a rejected body leaves out as it was. Fields that were optional and not given have no key in
// out; callers must expect that. With allow_array, a top-level array is read by position: element
// 0 belongs to fields[0], and so on.
std::optional<Rejection> read_json(const Request& req, std::span<const Field> fields, json& out,
                                   bool allow_array) {
  using E = json::parse_event_t;
  enum class Top { Unknown, Object, Array } top = Top::Unknown;
  std::vector<bool> seen(fields.size());
  const Field* member = nullptr;  // declared field of the current top-level member
  size_t elements = 0;
  // Runs when the top-level container closes, so an error in a given member is reported before a
  // missing one. An array with one element for three required fields gives "invalid length 1,
  // expected struct with 3 elements".
  auto missing = [&](bool as_array) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (seen[i] || !fields[i].required) continue;
      if (as_array)
        throw data_error("invalid length " + std::to_string(elements) + ", expected struct with " +
                   std::to_string(fields.size()) + " elements");
      throw data_error("missing field `" + std::string(fields[i].name) + "`");
    }
  };
  json::parser_callback_t cb = [&](int depth, E ev, json& v) -> bool {
    check_depth(depth, ev);
    if (depth == 0) {
      switch (ev) {
        case E::object_start: top = Top::Object; break;
        case E::array_start:
          if (!allow_array) throw data_error("invalid type: sequence, expected a struct");
          top = Top::Array;
          break;
        case E::value: throw data_error("invalid type: " + unexpected(v) + ", expected a struct");
        case E::object_end: missing(false); break;
        case E::array_end: missing(true); break;
        default: break;
      }
      return true;
    }
    // Only the direct members of the top level are matched with fields; what lies deeper is merely
    // parsed. A member's closing event is skipped because its kind was judged when it opened.
    if (depth != 1 || ev == E::object_end || ev == E::array_end) return true;
    size_t i = 0;
    if (top == Top::Object) {
      if (ev == E::key) {
        // Object keys arrive as events of their own, before the value. member carries the field
        // over to the value event that follows.
        member = find_field(fields, v.get_ref<const std::string&>(), &i);
        if (!member) return false;  // unknown member: parsed, then dropped
        if (seen[i]) throw data_error("duplicate field `" + std::string(member->name) + "`");
        seen[i] = true;
        return true;
      }
      // The value of an unknown member still reaches the callback although its key was dropped; a
      // null member marks it as not to be checked.
      if (!member) return true;
    } else {
      i = elements++;
      // An element too many is treated as a syntax error, so three elements for two fields answer
      // 400, not 422.
      if (i >= fields.size()) throw syntax_error("trailing characters");
      seen[i] = true;
      member = &fields[i];
    }
    // At a start event v does not hold the container yet, so check_member gets an empty one of the
    // same kind.
    if (ev == E::object_start) {
      check_member(*member, json::object());
    } else if (ev == E::array_start) {
      check_member(*member, json::array());
    } else {
      check_member(*member, v);
    }
    return true;
  };
  json root;
  if (auto r = parse_body(req, root, cb)) return r;
  out = json::object();
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string name(fields[i].name);
    if (root.is_array()) {
      // A shorter array is possible when the fields it leaves out are optional; those stay absent
      // from out.
      if (i < root.size()) out[name] = std::move(root[i]);
    } else if (auto it = root.find(name); it != root.end()) {
      out[name] = std::move(*it);
    }
  }
  return std::nullopt;
}

// Only the outermost value is compared with kind; its contents are free apart from the nesting
// limit. For Kind::Any even that comparison is skipped. As in read_json, out changes only on
// success.
std::optional<Rejection> read_json_value(const Request& req, json& out, Kind kind) {
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& v) -> bool {
    check_depth(depth, ev);
    if (depth != 0 || kind == Kind::Any) return true;
    Field f{"", kind};
    if (ev == json::parse_event_t::object_start) {
      check_member(f, json::object());
    } else if (ev == json::parse_event_t::array_start) {
      check_member(f, json::array());
    } else if (ev == json::parse_event_t::value) {
      check_member(f, v);
    }
    return true;
  };
  return parse_body(req, out, cb);
}

namespace {

// Syntax only: counts the nesting and keeps nothing.
struct SyntaxCheck : nlohmann::json_sax<json> {
  int depth = 0;
  // Returning false stops the parser and makes sax_parse return false. The limit is the same as in
  // check_depth: the 128th open container is refused.
  bool open() { return ++depth < kMaxDepth; }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  // The comma expression lowers the depth and then yields true, which tells the parser to go on.
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

bool json_text(std::string_view text) {
  if (has_bom(text)) return false;
  SyntaxCheck check;
  // The last two arguments demand that nothing follows the value and that comments are errors.
  return json::sax_parse(text, &check, json::input_format_t::json, true, false);
}

// ---- query strings ----

namespace {

// name=value pairs decoded like a form.
std::vector<std::pair<std::string, std::string>> form_pairs(const Request& req) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!req.query) return pairs;
  std::string_view q = *req.query;
  // "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, "x=y"): empty parts are skipped, a name
  // without '=' has an empty value, and only the first '=' separates. Splitting comes before
  // decoding, so an encoded & or = stays inside its name or value.
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    pairs.emplace_back(utf8_lossy(percent_decode_lenient(name, true)),
                       utf8_lossy(percent_decode_lenient(value, true)));
  }
  return pairs;
}

// Integer text as Rust's from_str reads it: optional sign, then decimal digits only.
std::optional<std::string> parse_int(const Field& f, std::string_view s, json& out) {
  // The returned string is the error text; nullopt means that out has been set. parse_float and
  // parse_param work the same way.
  if (s.empty()) return "cannot parse integer from empty string";
  bool neg = s[0] == '-';
  std::string_view digits = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
  // A lone sign has no digits and fails. For a UInt any minus is refused, so "-0" is an error too.
  if (digits.empty() || (neg && f.kind == Kind::UInt)) return "invalid digit found in string";
  for (char c : digits)
    if (c < '0' || c > '9') return "invalid digit found in string";
  const char* too_large = "number too large to fit in target type";
  const char* too_small = "number too small to fit in target type";
  // An unbounded UInt needs its own branch, because values up to 18446744073709551615 do not fit
  // the int64_t used below.
  if (f.kind == Kind::UInt && !f.max) {
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (ec != std::errc()) return too_large;
    out = u;
    return std::nullopt;
  }
  int64_t v = 0;
  // from_chars takes no plus sign, hence the text is rebuilt without it. The minus stays in, so
  // that -9223372036854775808 can be read, whose positive counterpart does not fit.
  std::string text = neg ? "-" + std::string(digits) : std::string(digits);
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The digits were checked above, so the only failure left is a value out of range, and the sign
  // tells in which direction.
  if (ec != std::errc()) return neg ? too_small : too_large;
  if (v < lo_of(f)) return too_small;
  if (f.max && v > *f.max) return too_large;
  out = v;
  return std::nullopt;
}

// Float text as Rust's f64::from_str reads it: [sign] (inf | infinity | nan | digits[.digits][e[sign]digits]).
std::optional<std::string> parse_float(std::string_view s, json& out) {
  if (s.empty()) return "cannot parse float from empty string";
  const char* invalid = "invalid float literal";
  bool neg = s[0] == '-';
  std::string_view body = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
  auto ieq = [&](std::string_view w) {
    return body.size() == w.size() && strncasecmp(body.data(), w.data(), w.size()) == 0;
  };
  if (ieq("inf") || ieq("infinity")) {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return std::nullopt;
  }
  if (ieq("nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }
  size_t i = 0, mantissa_digits = 0;
  auto digits = [&] {
    size_t n = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++n;
    return n;
  };
  // i moves through the text while the digits on both sides of the point are counted together, so
  // "5." and ".5" pass and "." alone does not.
  mantissa_digits += digits();
  if (i < body.size() && body[i] == '.') {
    ++i;
    mantissa_digits += digits();
  }
  if (mantissa_digits == 0) return invalid;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    // An exponent needs at least one digit: "1e5" and "1e-5" pass, "1e" and "1e+" do not.
    if (digits() == 0) return invalid;
  }
  // Anything left over is an error. This has to be settled before strtod, which would accept
  // hexadecimal text and stop silently at trailing characters.
  if (i != body.size()) return invalid;
  // The text is a plain decimal now; strtod rounds it and saturates to 0 or infinity like Rust.
  std::string text(s[0] == '+' ? s.substr(1) : s);
  out = std::strtod(text.c_str(), nullptr);
  return std::nullopt;
}

std::optional<std::string> parse_param(const Field& f, const std::string& s, json& out) {
  switch (f.kind) {
    case Kind::Int:
    case Kind::UInt: return parse_int(f, s, out);
    case Kind::Float: return parse_float(s, out);
    case Kind::Bool:
      // Only the exact lower-case words count; "True" and "1" are errors.
      if (s != "true" && s != "false") return "provided string was not `true` or `false`";
      out = s == "true";
      return std::nullopt;
    // A query value is plain text, so fields declared as containers can never be filled from it.
    case Kind::Object:
    case Kind::Array: return "invalid type: string \"" + s + "\", expected " + expected(f);
    case Kind::String:
    case Kind::Any: out = s; return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Unlike read_json, this fills out as it goes, so after a rejection out holds the parameters read
// before the bad one and must not be used. Unknown names are skipped, even repeated ones, and
// missing fields are looked for only once all given ones are read.
std::optional<Rejection> read_query(const Request& req, std::span<const Field> fields, json& out) {
  out = json::object();
  std::vector<bool> seen(fields.size());
  for (auto& [name, value] : form_pairs(req)) {
    size_t i = 0;
    const Field* f = find_field(fields, name, &i);
    if (!f) continue;
    if (seen[i]) return query_error("duplicate field `" + name + "`");
    seen[i] = true;
    json v;
    if (auto err = parse_param(*f, value, v)) return query_error(*err);
    out[name] = std::move(v);
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].required)
      return query_error("missing field `" + std::string(fields[i].name) + "`");
  return std::nullopt;
}

std::map<std::string, std::string> query_map(const Request& req) {
  std::map<std::string, std::string> m;
  // A repeated name is no error here: the last value wins, so "a=1&a=2" gives a = 2.
  for (auto& [name, value] : form_pairs(req)) m[std::move(name)] = std::move(value);
  return m;
}

}  // namespace http
