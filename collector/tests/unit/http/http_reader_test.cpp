/*
 * Checks how request bodies and query strings become JSON records under a table of fields, and
 * which status and text a refusal carries. The body tests feed small requests through one shared
 * checker; the query tests do the same with a second table. A reader returns nothing on success
 * and fills its out parameter, or returns the refusal. Bodies separate 415 for the content type,
 * 400 for syntax and 422 for a wrong shape, while query faults are 400. The last tests cover the
 * percent and UTF-8 helpers on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "http/reader.hpp"

namespace {
using nlohmann::json;
using http::Field;
using http::Kind;

// Passing std::nullopt as the content type leaves the header out altogether, which is a different
// case from a wrong value.
http::Request body_request(std::string body, std::optional<std::string> content_type = "application/json") {
  http::Request r;
  r.method = "POST";
  r.path = "/";
  if (content_type) r.headers.push_back({"Content-Type", *content_type});
  r.body = std::move(body);
  return r;
}

// std::nullopt means a target without a question mark, an empty string one with nothing after it.
http::Request query_request(std::optional<std::string> query) {
  http::Request r;
  r.method = "GET";
  r.path = "/";
  r.query = std::move(query);
  return r;
}

// A record like the connection request: one required text, optional numbers and a flag.
const Field kConnect[] = {
    {"host", Kind::String},
    {"port", Kind::UInt, false, false, std::nullopt, 65535},
    {"small", Kind::UInt, false, false, 0, 255},
    {"flag", Kind::Bool, false, true},
};

struct BodyCase {
  std::string body;
  int status;            // 0: accepted
  std::string expected;  // accepted: the record as JSON; refused: a piece of the text
};

// Runs one case against kConnect. Accepted records are compared as JSON values, so member order
// plays no part; refusals only need to contain the expected piece, which lets the cases leave out
// positions in the text.
void check_body(const BodyCase& c, bool allow_array = true) {
  SCOPED_TRACE(c.body);
  json out;
  auto r = http::read_json(body_request(c.body), kConnect, out, allow_array);
  if (c.status == 0) {
    ASSERT_FALSE(r) << r->text;
    EXPECT_EQ(out, json::parse(c.expected));
  } else {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->text.find(c.expected), std::string::npos) << r->text;
  }
}

TEST(HttpReader, ContentTypeMustBeJson) {
  // The match ignores case and parameters and takes a +json suffix, but the subtype must end
  // there: jsonx is refused.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {std::nullopt, false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/", false},
      {"json", false},
  };
  for (const auto& [ct, ok] : cases) {
    SCOPED_TRACE(ct.value_or("(none)"));
    json out;
    auto r = http::read_json(body_request(R"({"host":"a"})", ct), kConnect, out);
    if (ok) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 415);
      EXPECT_EQ(r->text, "Expected request with `Content-Type: application/json`");
    }
  }
}

TEST(HttpReader, MalformedBodiesAre400) {
  // A byte order mark is not skipped, and 1e400 fails although n is not in the table, because the
  // number does not fit a double. In the array form the table has four fields, so a fifth element
  // counts as trailing.
  const BodyCase cases[] = {
      {"", 400, "Failed to parse the request body as JSON"},
      {"{", 400, "Failed to parse"},
      {R"({"host":"a"} x)", 400, "Failed to parse"},
      {"\xEF\xBB\xBF{\"host\":\"a\"}", 400, "Failed to parse"},
      {R"({"host":"a\u00"})", 400, "Failed to parse"},
      {R"({"host":"a","n":1e400})", 400, "Failed to parse"},
      {"{\"host\":\"\xFF\"}", 400, "Failed to parse"},
      {R"(["a",80,1,true,"extra"])", 400, "trailing characters"},
      // The first fault met decides: a syntax error before a duplicate member.
      {R"({"host":"a",,"host":"b"})", 400, "Failed to parse"},
  };
  for (const auto& c : cases) check_body(c);
}

TEST(HttpReader, NestingBeyondTheLimitIs400) {
  // The outer object adds one level: nested(100) is 101 deep and passes, nested(200) is 201 deep
  // and fails. The member is unknown, so depth is counted even in values that are skipped.
  auto nested = [](int depth) {
    return R"({"host":"a","deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  check_body({nested(100), 0, R"({"host":"a"})"});
  check_body({nested(200), 400, "recursion limit exceeded"});
}

TEST(HttpReader, WrongShapesAre422) {
  // The type names in the texts follow from the table's range: a maximum of 65535 is reported as
  // u16, 255 as u8. An empty array fails on its length, because host is required in the array form
  // as well.
  const BodyCase cases[] = {
      {"{}", 422, "missing field `host`"},
      {R"({"host":5})", 422, "host: invalid type: integer `5`, expected a string"},
      {R"({"host":null})", 422, "invalid type: null, expected a string"},
      {R"({"host":{"a":1}})", 422, "invalid type: map, expected a string"},
      {R"({"host":"a","host":"b"})", 422, "duplicate field `host`"},
      {R"({"host":"a","port":70000})", 422, "invalid value: integer `70000`, expected u16"},
      {R"({"host":"a","port":-1})", 422, "invalid value: integer `-1`, expected u16"},
      {R"({"host":"a","port":1.5})", 422, "invalid type: floating point `1.5`"},
      {R"({"host":"a","small":256})", 422, "expected u8"},
      {R"({"host":"a","flag":"yes"})", 422, "expected a boolean"},
      {R"("host")", 422, "invalid type: string \"host\", expected a struct"},
      {"[]", 422, "invalid length 0"},
      // Streaming order: the wrong type is met before the later syntax error.
      {R"({"host":5,)", 422, "invalid type"},
      // A missing member is known at the closing brace, before trailing text.
      {R"({"port":1} x)", 422, "missing field `host`"},
  };
  for (const auto& c : cases) check_body(c);
}

TEST(HttpReader, AcceptedBodies) {
  // Unknown members are skipped whatever their shape, and absent optional ones stay out of the
  // record instead of becoming null. Only flag may be null, and that null is kept. An array fills
  // the fields in table order, so "a",80 gives host and port and leaves the rest absent.
  const BodyCase cases[] = {
      {R"({"host":"a"})", 0, R"({"host":"a"})"},
      {R"({"host":"a","other":{"x":[1,{"y":null}]},"port":3671})", 0, R"({"host":"a","port":3671})"},
      {R"({"host":"a","other":1,"other":2})", 0, R"({"host":"a"})"},  // unknown members may repeat
      {R"({"host":"a","flag":null})", 0, R"({"host":"a","flag":null})"},
      {R"({"host":"a","small":255,"port":0})", 0, R"({"host":"a","small":255,"port":0})"},
      {R"(["a",80])", 0, R"({"host":"a","port":80})"},
      {R"(["a",80,7,false])", 0, R"({"host":"a","port":80,"small":7,"flag":false})"},
      {" \n{\"host\":\"\u00e4\"}\n", 0, R"({"host":"ä"})"},
  };
  for (const auto& c : cases) check_body(c);
}

TEST(HttpReader, ArrayFormCanBeSwitchedOff) {
  // The same body would be accepted with arrays allowed, as host is the only required field.
  check_body({R"(["a"])", 422, "invalid type: sequence"}, false);
}

TEST(HttpReader, AnyValue) {
  json out;
  // Inside a free value a repeated member is no fault, unlike a repeated known field of a record,
  // which is 422.
  EXPECT_FALSE(http::read_json_value(body_request(R"({"a":1,"a":2})"), out));
  EXPECT_EQ(out, json::parse(R"({"a":2})"));  // last value wins inside a free value
  EXPECT_FALSE(http::read_json_value(body_request("[1,2]"), out));
  EXPECT_EQ(out, json::parse("[1,2]"));
  // The body is valid JSON, so asking for an object and getting an array is a wrong shape, 422,
  // and not a syntax error.
  auto r = http::read_json_value(body_request("[1,2]"), out, Kind::Object);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  EXPECT_FALSE(http::read_json_value(body_request(R"({"x":[]})"), out, Kind::Object));
  r = http::read_json_value(body_request("{", "application/json"), out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  r = http::read_json_value(body_request("{}", "text/plain"), out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
}

// ---- query strings ----

const Field kHistory[] = {
    {"since_id", Kind::Int, false},
    {"from_ms", Kind::Float, false},
    {"limit", Kind::UInt, false},
    {"q", Kind::String, false},
    {"on", Kind::Bool, false},
    {"small", Kind::Int, false, false, -128, 127},
};

// Unlike the body cases, a refusal here is compared in full, so expected must hold the complete
// text after the prefix.
struct QueryCase {
  const char* query;
  int status;            // 0: accepted
  std::string expected;  // accepted: the record; refused: the text after the prefix
};

TEST(HttpReader, QueryParsing) {
  // Values are decoded before they are parsed. %2B7 becomes +7 and reads as 7, while a plain +
  // becomes a space and is refused. 18446744073709551615 is the largest 64-bit unsigned value, so
  // one more is too large, and -9223372036854775809 is one below the signed minimum. Empty pieces
  // between ampersands are skipped, and a name without = has an empty value.
  const QueryCase cases[] = {
      {"since_id=5&limit=10", 0, R"({"since_id":5,"limit":10})"},
      {"since_id=-5&other=1&other=2", 0, R"({"since_id":-5})"},
      {"since_id=%2B7", 0, R"({"since_id":7})"},
      {"since_id=+7", 400, "invalid digit found in string"},  // '+' is a space in a query
      {"limit=18446744073709551615", 0, R"({"limit":18446744073709551615})"},
      {"q=a+b%20c", 0, R"({"q":"a b c"})"},
      {"q=%zz", 0, R"({"q":"%zz"})"},
      {"q=%FF", 0, R"({"q":"\ufffd"})"},
      {"q", 0, R"({"q":""})"},
      {"&&on=true&", 0, R"({"on":true})"},
      {"from_ms=1.5", 0, R"({"from_ms":1.5})"},
      {"from_ms=1e3", 0, R"({"from_ms":1000.0})"},
      {"from_ms=.5", 0, R"({"from_ms":0.5})"},
      {"from_ms=5.", 0, R"({"from_ms":5.0})"},
      {"from_ms=-0", 0, R"({"from_ms":-0.0})"},
      {"from_ms=1e-400", 0, R"({"from_ms":0.0})"},
      {"small=-128", 0, R"({"small":-128})"},
      {"since_id=abc", 400, "invalid digit found in string"},
      {"since_id=", 400, "cannot parse integer from empty string"},
      {"since_id=1.0", 400, "invalid digit found in string"},
      {"since_id=-", 400, "invalid digit found in string"},
      {"since_id=%2B-5", 400, "invalid digit found in string"},
      {"limit=-1", 400, "invalid digit found in string"},
      {"limit=18446744073709551616", 400, "number too large to fit in target type"},
      {"since_id=-9223372036854775809", 400, "number too small to fit in target type"},
      {"small=128", 400, "number too large to fit in target type"},
      {"limit=1&limit=2", 400, "duplicate field `limit`"},
      {"on=1", 400, "provided string was not `true` or `false`"},
      {"on=True", 400, "provided string was not `true` or `false`"},
      {"from_ms=", 400, "cannot parse float from empty string"},
      {"from_ms=1e", 400, "invalid float literal"},
      {"from_ms=0x10", 400, "invalid float literal"},
      {"from_ms=+", 400, "invalid float literal"},
      {"from_ms=%201", 400, "invalid float literal"},
      {"from_ms=infinit", 400, "invalid float literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    json out;
    auto r = http::read_query(query_request(c.query), kHistory, out);
    if (c.status == 0) {
      ASSERT_FALSE(r) << r->text;
      // Compared as text because JSON values compare 1000.0 equal to 1000 and -0.0 equal to 0.0;
      // the dump keeps both differences visible.
      EXPECT_EQ(out.dump(), json::parse(c.expected).dump());
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->text, "Failed to deserialize query string: " + c.expected);
    }
  }
}

TEST(HttpReader, QueryFloatsReadLikeRust) {
  // Special names are taken in either case and with a sign. 1e400 overflows to infinity here,
  // whereas the same number in a JSON body is refused.
  const std::pair<const char*, double> cases[] = {
      {"NaN", NAN},
      {"nan", NAN},
      {"-nan", NAN},
      {"inf", INFINITY},
      {"%2BInfinity", INFINITY},
      {"-INF", -INFINITY},
      {"1e400", INFINITY},
      {"0.1", 0.1},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    json out;
    ASSERT_FALSE(http::read_query(query_request(std::string("from_ms=") + text), kHistory, out));
    double got = out["from_ms"].get<double>();
    // NaN is unequal to itself, so it needs its own check.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST(HttpReader, MissingRequiredQueryMemberIs400) {
  const Field need[] = {{"id", Kind::Int}};
  json out;
  // No query at all and an empty one must both report the missing field, not pass as nothing to
  // read.
  for (auto q : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto r = http::read_query(query_request(q), need, out);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "Failed to deserialize query string: missing field `id`");
  }
}

TEST(HttpReader, QueryMapKeepsTheLastValue) {
  // Names are decoded too, so %41 arrives as A. A name without = maps to an empty string, and a
  // lone percent sign stays as written.
  auto m = http::query_map(query_request("a=1&b&a=2&c=x+y&%41=%"));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}, {"c", "x y"}, {"A", "%"}}));
  EXPECT_TRUE(http::query_map(query_request(std::nullopt)).empty());
}

// ---- text helpers ----

TEST(HttpText, PercentDecode) {
  EXPECT_EQ(http::percent_decode("a%2Fb%c3%a4"), "a/b\xC3\xA4");
  EXPECT_EQ(http::percent_decode("a+b"), "a+b");
  // A plus becomes a space only on request, since that rule belongs to query strings and not to
  // paths.
  EXPECT_EQ(http::percent_decode("a+b", true), "a b");
  // The strict form refuses the whole text on a bad or cut-off escape; the lenient one below keeps
  // such an escape as it stands.
  EXPECT_EQ(http::percent_decode("%zz"), std::nullopt);
  EXPECT_EQ(http::percent_decode("%4"), std::nullopt);
  EXPECT_EQ(http::percent_decode_lenient("%zz%4"), "%zz%4");
}

TEST(HttpText, Utf8Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // ä € 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC0\x80", false},                             // overlong
      {"\xE0\x9F\xBF", false},                         // overlong
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xF0\x9F\x98", false},                         // cut short
      {"\x80", false},
      {"\xFF", false},
  };
  // PrintToString escapes the raw bytes, so a failing case stays readable in the log.
  for (const auto& [s, ok] : cases) EXPECT_EQ(http::valid_utf8(s), ok) << testing::PrintToString(s);
}

TEST(HttpText, LossyReplacesEachMaximalInvalidPart) {
  // F0 9F 98 is a valid start of a four-byte character, so the cut-off piece is replaced once.
  EXPECT_EQ(http::utf8_lossy("a\xF0\x9F\x98" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(http::utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // A0 may not follow ED, so the sequence breaks after its first byte and each of the three bytes
  // is replaced alone.
  EXPECT_EQ(http::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(http::utf8_lossy("ok \xC3\xA4"), "ok \xC3\xA4");
}

}  // namespace
