// The language setting and the effective language of a request.
#include <gtest/gtest.h>

#include "core/guard_test_util.hpp"
#include "core/lang.hpp"

namespace {

// The first supported entry in header order wins and q is not weighed: "de;q=0.1, en" gives de.
// Only the part before a hyphen is compared, ignoring case, so "PT-br, ES" skips pt and gives es.
// With no match the result is en.
TEST(Lang, EffectiveLanguageFromAcceptLanguage) {
  struct Case {
    const char* header;
    const char* lang;
  } cases[] = {
      {"fr-CH, fr;q=0.9, en;q=0.8", "fr"}, {"en-US, de;q=0.9", "en"}, {"de;q=0.1, en", "de"},
      {"PT-br, ES", "es"},                 {"*", "en"},               {"", "en"},
      {"  nl  ;q=1", "nl"},                {"xx,,it", "it"},          {"de-", "de"},
      {"\tes\t", "es"},                    {"fr_FR, it", "it"},       {"de\xc3\xa4, fr", "en"},  // not ASCII
      {"d e, fr", "fr"},                   {"deu, ita", "en"},        {"it\x01", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(lang::effective_lang(c.header, "auto"), c.lang) << c.header;
  EXPECT_EQ(lang::effective_lang("fr", "it"), "it");
  EXPECT_EQ(lang::effective_lang("", "de"), "de");
}

// The stored value must match exactly: "DE" and " de" read as auto, although the header parser
// accepts both spellings. A database that can't be found also reads as auto.
TEST(Lang, StoredSetting) {
  guard_test::MainDb m;
  EXPECT_EQ(lang::lang_setting(m.path), "auto");  // no row
  struct Case {
    const char* stored;
    const char* setting;
  } cases[] = {{"fr", "fr"}, {"es", "es"}, {"auto", "auto"}, {"DE", "auto"}, {"", "auto"}, {" de", "auto"}, {"pt", "auto"}};
  for (const auto& c : cases) {
    m.set("lang", c.stored);
    EXPECT_EQ(lang::lang_setting(m.path), c.setting) << c.stored;
  }
  EXPECT_EQ(lang::lang_setting((m.dir / "missing.db").string()), "auto");
}

}  // namespace
