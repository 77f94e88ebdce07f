// The language setting, the language of a request, and the send flag.
#include <gtest/gtest.h>

#include "api_core_test_env.hpp"
#include "lang.hpp"
#include "send_enabled.hpp"

namespace {

// The first entry in header order that names a supported language wins, judged by the part before
// the hyphen and regardless of case: "PT-br, ES" skips pt and gives es. When nothing matches, the
// result is en.
TEST(EffectiveLang, AcceptLanguageDecidesUnderAuto) {
  struct Case {
    std::string header;
    std::string want;
  } cases[] = {
      {"fr-CH, fr;q=0.9, en;q=0.8", "fr"},
      {"en-US, de;q=0.9", "en"},
      {"de;q=0.1, en", "de"},  // order beats quality
      {"PT-br, ES", "es"},
      {"*", "en"},
      {"", "en"},
      {"  NL-be ;q=1 ", "nl"},
      {"pt,\tit", "it"},
      {"deu, it", "it"},       // three letters name nothing
      {"de\x01", "en"},        // control bytes: the header is not read
      {"fr-\xC3\xA9, de", "en"},
      {",,, es", "es"},
  };
  for (const auto& c : cases) EXPECT_EQ(lang::effective_lang(c.header, "auto"), c.want) << c.header;
}

TEST(EffectiveLang, SettingWinsOverHeader) {
  EXPECT_EQ(lang::effective_lang("de, fr", "it"), "it");
  EXPECT_EQ(lang::effective_lang("", "es"), "es");
}

// Adds nothing to the base environment; it gives the database tests below their own suite name.
struct Lang : core_test::CoreEnv {};

// A stored value counts only when it matches exactly: "DE", " en" and the unsupported "pt" all
// read as auto.
TEST_F(Lang, StoredSetting) {
  struct Case {
    std::optional<std::string> stored;
    std::string want;
  } cases[] = {
      {std::nullopt, "auto"}, {"it", "it"}, {"de", "de"}, {"DE", "auto"}, {"", "auto"},
      {" en", "auto"},        {"auto", "auto"}, {"pt", "auto"},
  };
  for (const auto& c : cases) {
    // The case's index in the array names its directory (m0, m1, ...), so no case sees a value
    // stored by an earlier one.
    auto db = (root / ("m" + std::to_string(&c - cases)) / "collector.db").string();
    ASSERT_TRUE(store::open(db).ok());
    if (c.stored) meta(db, "lang", *c.stored);
    EXPECT_EQ(lang::lang_setting(db), c.want) << c.stored.value_or("(none)");
  }
  // Without a database the setting is auto, and asking for it must not create the file.
  EXPECT_EQ(lang::lang_setting((root / "missing.db").string()), "auto");
  EXPECT_FALSE(std::filesystem::exists(root / "missing.db"));
}

// Sending is off unless the stored text is exactly "1"; a missing row or a missing database also
// means off.
TEST_F(Lang, SendFlagIsExactlyOne) {
  struct Case {
    std::optional<std::string> stored;
    bool want;
  } cases[] = {{std::nullopt, false}, {"1", true}, {"true", false}, {" 1", false}, {"0", false}};
  for (const auto& c : cases) {
    auto db = (root / ("s" + std::to_string(&c - cases)) / "collector.db").string();
    ASSERT_TRUE(store::open(db).ok());
    if (c.stored) meta(db, "send_enabled", *c.stored);
    EXPECT_EQ(send_enabled::send_enabled(db), c.want) << c.stored.value_or("(none)");
  }
  EXPECT_FALSE(send_enabled::send_enabled((root / "missing.db").string()));
}

}  // namespace
