/*
 * Checks two behaviours through the process environment and real files: an options file that can
 * switch on BV_ALLOW_SEND, and the one-line result that cli::report prints and logs. Each test
 * works in its own folder under the temp directory, named after the process id, and steers the
 * code to it through an environment variable. The variables belong to the whole process, so each
 * test unsets them at its end and deletes its folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/cli.hpp"
#include "core/serve/startup.hpp"

namespace fs = std::filesystem;

TEST(StartupAddon, AllowSendOnlyFromBooleanTrue) {
  auto dir = fs::temp_directory_path() / ("bv-addon-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto file = dir / "options.json";
  struct Case {
    const char* content;  // nullptr: no file
    const char* preset;   // BV_ALLOW_SEND before, nullptr: unset
    const char* expect;   // after, nullptr: unset
  } cases[] = {
      {R"({"allow_send": true})", nullptr, "1"},
      {R"({"allow_send": "true"})", nullptr, nullptr},
      {R"({"allow_send": false})", nullptr, nullptr},
      {R"({"allow_send": 1})", nullptr, nullptr},
      {"not json", nullptr, nullptr},
      {R"([true])", nullptr, nullptr},
      {nullptr, nullptr, nullptr},
      {R"({"allow_send": true})", "0", "0"},
      {R"({"allow_send": true})", "", ""},
  };
  setenv("BV_ADDON_OPTIONS", file.c_str(), 1);
  for (const auto& c : cases) {
    // The previous case's file has to go first, or the case without content would still find it.
    fs::remove(file);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the call reads it.
    if (c.content) std::ofstream(file) << c.content;
    // An empty preset still counts as set: with allow_send true, "" stays "" and does not become
    // "1".
    if (c.preset) setenv("BV_ALLOW_SEND", c.preset, 1);
    else unsetenv("BV_ALLOW_SEND");
    startup::apply_addon_allow_send();
    const char* v = std::getenv("BV_ALLOW_SEND");
    if (c.expect) {
      ASSERT_NE(v, nullptr) << (c.content ? c.content : "(no file)");
      EXPECT_STREQ(v, c.expect);
    } else {
      EXPECT_EQ(v, nullptr) << (c.content ? c.content : "(no file)");
    }
  }
  unsetenv("BV_ALLOW_SEND");
  unsetenv("BV_ADDON_OPTIONS");
  fs::remove_all(dir);
}

TEST(CliReport, WritesResultLineAndPrivateLogWithoutFollowingLinks) {
  auto dir = fs::temp_directory_path() / ("bv-report-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Set only after dir was built, because temp_directory_path itself reads TMPDIR.
  setenv("TMPDIR", dir.c_str(), 1);
  auto log = dir / "bv-collector-setup.log";

  testing::internal::CaptureStdout();
  // Of the three nested texts only the outermost context, "Aussen", is expected in the output.
  auto r = cli::report(Error("Bitte mindestens 6 Zeichen für das Kennwort verwenden.").context("x").context("Aussen"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(out, "FEHLER: Aussen\n");
  std::ifstream in(log);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // The log holds the line without the newline that stdout gets.
  EXPECT_EQ(content, "FEHLER: Aussen");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A link planted at the log's name is not followed: its target stays untouched.
  fs::remove(log);
  auto target = dir / "victim";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, log);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(cli::report(Status{}).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "OK\n");
  std::ifstream t(target);
  std::string tc((std::istreambuf_iterator<char>(t)), {});
  EXPECT_EQ(tc, "keep");

  unsetenv("TMPDIR");
  fs::remove_all(dir);
}
