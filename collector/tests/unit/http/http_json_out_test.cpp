/*
 * Pins the exact bytes of the JSON that the HTTP layer sends: member order, escaping, replacement
 * of invalid UTF-8 and the spelling of numbers. Most tests compare whole strings, so a
 * harmless-looking change of format fails here too. A run over random doubles adds that the short
 * number form loses nothing, and the last test covers the ready-made success and error answers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "http/json_out.hpp"

namespace {
using nlohmann::json;

TEST(HttpJsonOut, MembersInKeyByteOrderCompact) {
  // Sorting goes by byte value: B is 0x42, a is 0x61, b is 0x62 and the first byte of ä is 0xC3,
  // so capitals come first and ä last.
  json j = {{"b", 1}, {"a", json::array({true, nullptr, "x"})}, {"B", -3}, {"\xC3\xA4", 2u}};
  EXPECT_EQ(http::dump(j), R"({"B":-3,"a":[true,null,"x"],"b":1,"ä":2})");
}

TEST(HttpJsonOut, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split before b because a hex escape would take the b as another digit. C0 and
  // 80 are each replaced, giving two U+FFFD.
  json j = {{"k\xFF", "a\xC0\x80" "b"}};
  EXPECT_EQ(http::dump(j), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\"}");
}

TEST(HttpJsonOut, EscapesControlCharacters) {
  // The explicit length must match the 12 characters. The last one, 0x7F, is left unescaped.
  json j = std::string("q\"\\/\b\f\n\r\t\x01\x1f\x7f", 12);
  EXPECT_EQ(http::dump(j), "\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"");
}

TEST(HttpJsonOut, NumbersInShortestRoundTripForm) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1700000000123.456, "1700000000123.456"},
      {1700000000123.0, "1700000000123.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e20, "1.5e20"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {NAN, "null"},
      {INFINITY, "null"},
  };
  // Plain notation covers 0.00001 up to 1e15; 1e16 and 1e-6 already use an exponent. JSON has no
  // NaN or infinity, so both become null.
  for (const auto& [v, text] : cases) EXPECT_EQ(http::num(v), text) << v;
  EXPECT_EQ(http::dump(json{{"t", 1.0}, {"i", 1}}), R"({"i":1,"t":1.0})");
}

TEST(HttpJsonOut, NumbersReadBackExactly) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    // Random bit patterns reach every exponent, tiny and huge, which random values from a range
    // would hardly do. The fixed seed makes a failure repeatable.
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string s = http::num(v);
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

TEST(HttpJsonOut, AnswerHelpers) {
  auto ok = http::ok_json({{"id", "x"}, {"base", "/p/x"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"base":"/p/x","id":"x","ok":true})");
  ASSERT_EQ(ok.headers.size(), 1u);
  EXPECT_EQ(ok.headers[0].value, "application/json");
  EXPECT_EQ(http::ok_json().body, R"({"ok":true})");
  auto err = http::error_json(403, "nicht erlaubt");
  EXPECT_EQ(err.status, 403);
  EXPECT_EQ(err.body, R"({"error":"nicht erlaubt"})");
}

}  // namespace
