// The shared text helpers: Unicode trimming and counting, port and IPv4 texts, JSON strings and numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace {

TEST(BaseText, TrimTakesUnicodeWhiteSpaceAndCountsCharacters) {
  // chars counts the trimmed text, not the input: "pass wort" gives 9 with its inner space. A
  // stray byte counts as one character, so the last row has 7: two stray bytes, two spaces and
  // three letters.
  struct Case {
    std::string in, trimmed;
    size_t chars;
  } cases[] = {
      {"  geheim \t\r\n", "geheim", 6},
      {"\u00A0\u3000pass wort\u2003\u202F", "pass wort", 9},
      {"\xE2\x80\x80x\xE2\x80\x8A", "x", 1},        // en quad, hair space
      {"\xE2\x80\xA9" "a b\xC2\x85", "a b", 3},     // paragraph separator, next line
      {"äöüßéè", "äöüßéè", 6},                      // two bytes each
      {" \t ", "", 0},
      {"", "", 0},
      {"\u200Bx\u200B", "\u200Bx\u200B", 3},        // zero-width space is no white space
      {"\xFF abc \xC3", "\xFF abc \xC3", 7},        // stray bytes stay, and stop the trimming
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::trim(c.in), c.trimmed);
    EXPECT_EQ(text::char_count(text::trim(c.in)), c.chars);
  }
}

TEST(BaseText, PortParsesLikeAnUnsigned16BitNumber) {
  // An empty optional means refused. One plus sign and leading zeros are accepted, but a minus is
  // refused even for zero, and so are spaces on either side. The 20-digit row is too large even
  // for 64 bits, so it must not wrap into a valid port.
  struct Case {
    const char* in;
    std::optional<uint16_t> out;
  } cases[] = {
      {"8780", 8780}, {"+8780", 8780}, {"0", 0},          {"65535", 65535}, {"008780", 8780},
      {"65536", {}},  {"-1", {}},      {" 8780", {}},     {"8780 ", {}},    {"abc", {}},
      {"", {}},       {"+", {}},       {"++8780", {}},    {"-0", {}},       {"87a0", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::parse_port(c.in), c.out) << c.in;
}

TEST(BaseText, Ipv4IsDottedDecimalOnly) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},  {"0.0.0.0", true},      {"255.255.255.255", true}, {"10.0.0.5", true},
      {"256.0.0.1", false}, {"01.2.3.4", false},    {"1.2.3", false},          {"1.2.3.4.5", false},
      {"localhost", false}, {"::1", false},         {" 1.2.3.4", false},       {"1.2.3.4 ", false},
      {"1..2.3", false},    {"1.2.3.4/8", false},   {"", false},               {"1234.1.1.1", false},
      {"1.2.3.", false},    {".1.2.3", false},      {"+1.2.3.4", false},       {"1.2.3.4.", false},
      {"1.2.3.0004", false}, {"a.b.c.d", false},    {"192.168.1.1", true},     {"10.0.20.255", true},
  };
  for (const auto& c : cases) {
    auto a = text::parse_ipv4(c.in);
    EXPECT_EQ(a.has_value(), c.ok) << c.in;
    // The way back must give the very same text, which works because leading zeros were refused.
    if (a) EXPECT_EQ(text::ipv4_text(*a), c.in);
  }
}

TEST(BaseText, JsonStringsAndNumbers) {
  const std::pair<std::string, std::string> strings[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"äö/", "\"äö/\""},
  };
  for (const auto& [in, want] : strings) {
    // The x already in the string shows that json_quote appends and does not overwrite.
    std::string out = "x";
    text::json_quote(in, out);
    EXPECT_EQ(out, "x" + want);
  }
  // Whole numbers keep a ".0" so they still read as floating point. Large values change to
  // exponent form between 1e15 and 1e16, small ones between 0.0001 and 1e-7. JSON has no infinity
  // or NaN, so both become null.
  const std::pair<double, const char*> numbers[] = {
      {1.0, "1.0"},       {1700000000000.0, "1700000000000.0"}, {0.1, "0.1"},   {-2.5, "-2.5"},
      {1e20, "1e20"},     {1e-7, "1e-7"},   {0.0001, "0.0001"},  {1e16, "1e16"}, {1e15, "1000000000000000.0"},
      {std::numeric_limits<double>::infinity(), "null"},        {std::nan(""), "null"},
  };
  for (const auto& [v, want] : numbers) {
    std::string out;
    text::json_number(v, out);
    EXPECT_EQ(out, want) << v;
  }
}

}  // namespace
