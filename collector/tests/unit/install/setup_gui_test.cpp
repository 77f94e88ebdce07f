// Setup mode's pieces: the token, the language, the token test, the idle limit, the page.
#include "install/setup_gui.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace std::chrono_literals;

// nullopt sends no header at all, which is a different case from a header with an empty value.
http::Request with_token(std::optional<std::string> value) {
  http::Request r;
  r.method = "GET";
  r.path = r.target = "/api/state";
  if (value) r.headers.push_back({"X-BV-Token", *value});
  return r;
}

TEST(SetupGui, TokensAreFreshLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = setup_gui::token();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    // The set drops repeats, so 50 entries at the end mean that no two of the 50 tokens were
    // equal.
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Anything before the first letter is skipped, so a bracketed, quoted list works like a plain
// locale name. Only the first word's language part counts: en_DE and a later "de" stay non-German,
// and so does upper-case DE.
TEST(SetupGui, LanguageIsGermanOnlyWhenTheFirstWordSaysSo) {
  const std::pair<const char*, bool> cases[] = {
      {"de_AT.UTF-8", true}, {"de", true},          {"de-AT:en", true},   {"en_DE.UTF-8", false},
      {"en:de", false},      {"(\n  \"de-AT\",\n  \"en\"\n)", true},    {"(\"en-DE\", \"de\")", false},
      {"d", false},          {"", false},           {"C.UTF-8", false},   {"DE", false},
      {"  ,de", true},
  };
  for (auto [value, german] : cases) EXPECT_EQ(setup_gui::de_from(value), german) << value;
}

TEST(SetupGui, OnlyTheExactTokenPassesAndEveryCallCounts) {
  setup_gui::St st;
  st.token = "0123456789abcdef0123456789abcdef";
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {st.token, true},
      {std::nullopt, false},
      {"0123456789ABCDEF0123456789ABCDEF", false},  // another case
      {st.token + "0", false},
      {st.token.substr(1), false},
      {"", false},
      {st.token.substr(0, 31) + "\x01", false},
  };
  // The last call is set back an hour in each round. Otherwise the refresh of an earlier round
  // would hide a call that does not refresh, and refused calls have to refresh too.
  for (const auto& [value, ok] : cases) {
    *st.last_call = std::chrono::steady_clock::now() - 1h;
    EXPECT_EQ(st.ok(with_token(value)), ok) << value.value_or("(none)");
    EXPECT_GT(*st.last_call, std::chrono::steady_clock::now() - 1min) << "the call refreshes the idle time";
  }
}

// Exactly 1800 seconds is still within the limit; 1801 is the first whole second beyond it.
TEST(SetupGui, IdleLimitMustBePassedStrictly) {
  setup_gui::St st;
  st.timings.idle = 1800s;
  const auto last = std::chrono::steady_clock::now();
  *st.last_call = last;
  EXPECT_FALSE(st.idle_over(last + 1799s));
  EXPECT_FALSE(st.idle_over(last + 1800s));
  EXPECT_TRUE(st.idle_over(last + 1801s));
  EXPECT_FALSE(st.idle_over(last - 10s)) << "a last call in the future counts as no time passed";
}

TEST(SetupGui, PageCarriesTheLanguageEverywhere) {
  for (bool de : {true, false}) {
    std::string page = setup_gui::page(de);
    // No placeholder may be left anywhere in the page, so replacing just its first occurrence
    // would not be enough.
    EXPECT_EQ(page.find("__LANG__"), std::string::npos);
    EXPECT_NE(page.find(std::string("<html lang=\"") + (de ? "de" : "en") + "\">"), std::string::npos);
  }
}

}  // namespace
