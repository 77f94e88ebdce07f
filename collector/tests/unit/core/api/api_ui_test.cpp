// Serving the page: language, base path and the override files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/api/api_ui.hpp"

namespace {
namespace fs = std::filesystem;
using api_ui::Base;
using Opt = std::optional<std::string_view>;

// A concrete setting beats everything. Only "auto" looks at the query value and then at
// Accept-Language, with "en" as the last resort. Codes in the query must match exactly: "FR" is
// not taken, so the header's "es" decides.
TEST(PageServing, LanguageFromSettingQueryAndAcceptLanguage) {
  struct Case {
    const char* setting;
    // nullopt stands for a query without the parameter. An empty value is a separate case, but
    // both fall through to the header.
    Opt sl;
    const char* accept;
    const char* lang;
  } cases[] = {
      {"auto", "fr", "", "fr"},        {"de", "fr", "", "de"},          {"auto", "pt", "it, en", "it"},
      {"auto", "pt", "pt-BR", "en"},   {"auto", std::nullopt, "", "en"}, {"auto", "FR", "es", "es"},
      {"auto", "", "nl", "nl"},        {"es", std::nullopt, "fr", "es"}, {"auto", "de", "fr", "de"},
      {"it", "it", "", "it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_ui::page_lang(c.setting, c.sl, c.accept), c.lang)
        << c.setting << " sl=" << c.sl.value_or("(none)") << " accept=" << c.accept;
  }
}

// Each header is judged by itself, so a refused ingress value does not spoil a good plant base:
// "/in/a.b" with "/p/a1" still gives base "/p/a1" and an empty root. When both are good, the base
// is ingress followed by plant, and the root is the ingress part alone.
TEST(PageServing, BaseFromIngressAndPlantHeaders) {
  struct Case {
    Opt ingress, plant;
    // nullopt where neither header gives a usable value; two empty headers count as that too.
    std::optional<std::pair<const char*, const char*>> base;  // BV_BASE, BV_ROOT
  } cases[] = {
      {"/api/hassio_ingress/abc", std::nullopt, {{"/api/hassio_ingress/abc", "/api/hassio_ingress/abc"}}},
      {std::nullopt, "/p/a1", {{"/p/a1", ""}}},
      {"/api/hassio_ingress/abc", "/p/a1", {{"/api/hassio_ingress/abc/p/a1", "/api/hassio_ingress/abc"}}},
      {"/in/a.b", "/p/a1", {{"/p/a1", ""}}},        // a dot: the ingress value is ignored
      {"/in/a b", std::nullopt, std::nullopt},       // a blank
      {"/in/a\"b", std::nullopt, std::nullopt},      // a quote
      {"in/ab", std::nullopt, std::nullopt},         // no leading "/"
      {std::nullopt, "/q/a1", std::nullopt},         // plant base not under /p/
      {std::nullopt, "/p/a1\\", std::nullopt},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = api_ui::page_base(c.ingress, c.plant);
    // Names the failing row, since the comparisons below print only the results and not the two
    // headers.
    SCOPED_TRACE(std::string(c.ingress.value_or("-")) + " | " + std::string(c.plant.value_or("-")));
    // Has to stop the test on a mismatch, because c.base is dereferenced below whenever b holds a
    // value.
    ASSERT_EQ(b.has_value(), c.base.has_value());
    if (b) {
      EXPECT_EQ(b->base, c.base->first);
      EXPECT_EQ(b->root, c.base->second);
    }
  }
}

// The script goes directly behind the opening head tag, ahead of the title, so both variables
// exist before any later script of the page runs. A page without a head comes back unchanged.
TEST(PageServing, BaseScriptGoesIntoTheFirstHeadOnly) {
  Base b{"/i/x/p/a1", "/i/x"};
  EXPECT_EQ(api_ui::with_base("<html><head><title>a</title></head><head></head>", b),
            "<html><head><script>window.BV_BASE=\"/i/x/p/a1\";window.BV_ROOT=\"/i/x\"</script>"
            "<title>a</title></head><head></head>");
  EXPECT_EQ(api_ui::with_base("<html><body>no head</body></html>", b), "<html><body>no head</body></html>");
}

// The override path names the German page itself. Another language is looked up beside it as
// build/index.<language>.html, and where no such file exists the embedded copy is served.
TEST(PageServing, OverrideFilesFallBackPerLanguage) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("bv-ui-" + std::to_string(::getpid()));
  fs::create_directories(dir / "build");
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // document() reads it.
  auto write = [](const fs::path& p, const char* text) { std::ofstream(p) << text; };
  write(dir / "page.html", "<html>de-override</html>");
  write(dir / "build" / "index.en.html", "<html lang=\"en\">en-override</html>");
  const std::optional<std::string> ui = (dir / "page.html").string();

  EXPECT_EQ(api_ui::document(ui, "de"), "<html>de-override</html>");
  EXPECT_EQ(api_ui::document(ui, "en"), "<html lang=\"en\">en-override</html>");
  // No Italian file beside the override: the embedded Italian copy.
  std::string it = api_ui::document(ui, "it");
  EXPECT_NE(it.find("<html lang=\"it\">"), std::string::npos);
  EXPECT_EQ(it, api_ui::document(std::nullopt, "it"));
  // A missing override file: the embedded German copy (no lang attribute).
  std::string de = api_ui::document((dir / "missing.html").string(), "de");
  // rfind limited to position 0 is a test for "starts with".
  EXPECT_EQ(de.rfind("<!DOCTYPE html>\n<html>", 0), 0u);
  fs::remove_all(dir);
}

}  // namespace
