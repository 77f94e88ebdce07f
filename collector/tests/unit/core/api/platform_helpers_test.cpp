// Platform helpers: which addresses may be opened, how a file is revealed when no file manager
// answers, where the Downloads folder is. Opening goes to the xdg-open stand-in, never for real.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/api/api_platform.hpp"
#include "platform/platform.hpp"
#include "core/plant_test_util.hpp"

namespace {

namespace fs = std::filesystem;

fs::path stand_in_dir() { return fs::path(BV_E2E_DIR) / "stand-in"; }

// Sets variables for one test and puts the old values back.
struct EnvGuard {
  // One entry per set() call, in call order. nullopt records that the variable did not exist,
  // which is not the same as an empty value.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // Passing nullopt removes the variable. The old value is copied into a string before the change,
  // because the pointer from getenv may not survive a later setenv.
  void set(const std::string& k, const std::optional<std::string>& v) {
    const char* old = std::getenv(k.c_str());
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
  // Goes backwards because a name can be set more than once. DownloadsDir sets HOME three times,
  // which saves the original, then "unset", then an empty string. Undoing the newest first ends at
  // the original; going forwards would end at the empty string.
  ~EnvGuard() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
};

// The prefix is compared byte by byte, so another scheme or an upper-case host fails. Its closing
// slash matters: without it, a longer host that merely begins with the right name would match.
TEST(OpenUrl, OnlyTheSitePrefix) {
  const std::string site(api_platform::kSitePrefix);
  ASSERT_TRUE(site.starts_with("https://") && site.ends_with("/"));
  std::string host = site.substr(8, site.size() - 9);
  std::string upper_host = host;
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (auto& c : upper_host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Behind the prefix, blanks and quotes are refused, Unicode blanks such as U+00A0 and U+3000
  // included. An é passes, so a character is not refused just for being outside ASCII.
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {site, true},
      {site + "hilfe/knx?lang=de#a", true},
      {site + "%20encoded", true},
      {"http://" + host + "/hilfe", false},
      {"https://" + upper_host + "/hilfe", false},
      {site.substr(0, site.size() - 1), false},  // shorter than the prefix
      {"https://" + host + ".evil.example/", false},
      {site + "hilfe ", false},
      {site + "a\tb", false},
      {site + "a\u00a0b", false},
      {site + "a\u2028b", false},
      {site + "a\u3000b", false},
      {site + "a\"b", false},
      {site + "a'b", false},
      {site + "caf\u00e9", true},
      {"", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(api_platform::url_allowed(c.url), c.allowed) << c.url;
}

// file_uri escapes byte by byte and keeps the slashes: ä is C3 A4 in UTF-8 and becomes %C3%A4.
// reveal_folder resolves ".." first and then takes the parent. A trailing slash still names the
// folder itself, the root is its own parent, and a relative name counts from the current
// directory.
TEST(Reveal, FileUriAndFallbackFolder) {
  EXPECT_EQ(platform::file_uri("/home/u/Downloads/Anlage 1.bva"), "file:///home/u/Downloads/Anlage%201.bva");
  EXPECT_EQ(platform::file_uri("/tmp/ä#?%"), "file:///tmp/%C3%A4%23%3F%25");
  EXPECT_EQ(platform::reveal_folder("/home/u/x.csv"), "/home/u");
  EXPECT_EQ(platform::reveal_folder("/home/u/dir/"), "/home/u");
  EXPECT_EQ(platform::reveal_folder("/home/u/a/../x.csv"), "/home/u");
  EXPECT_EQ(platform::reveal_folder("/x"), "/");
  EXPECT_EQ(platform::reveal_folder("/"), "/");
  EXPECT_EQ(platform::reveal_folder("rel.csv"), fs::current_path());
}

// A private world: the xdg-open stand-in first on PATH, recording into a file; no session bus.
struct StandInOpener {
  fs::path log;
  // Puts the environment back when the opener is destroyed at the end of the test.
  EnvGuard env;

  explicit StandInOpener(const fs::path& dir) : log(dir / "xdg-open.log") {
    env.set("PATH", stand_in_dir().string() + ":" + std::getenv("PATH"));
    env.set("BV_XDG_OPEN_LOG", log.string());
    // Nothing creates a socket at this path, so no file manager can be reached over the bus and
    // reveal has to fall back to opening a folder.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  }

  // The argument lists recorded so far, waiting (bounded) until `n` are there.
  std::vector<std::vector<std::string>> calls(size_t n) const {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < 500; ++i) {
      // Each round reads the file from its start, so the lines of the previous round must go.
      out.clear();
      std::ifstream f(log);
      // Each line is a JSON array holding the arguments of one call.
      for (std::string line; std::getline(f, line);) out.push_back(nlohmann::json::parse(line));
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
};

class Opener : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  // Must stay below dir, because members are initialised in the order of declaration and this one
  // uses dir.path.
  StandInOpener opener{dir.path};
  // The opener's own guard, so whatever a test changes through it is undone along with the PATH
  // and log settings.
  EnvGuard& env = opener.env;
  std::vector<std::vector<std::string>> calls(size_t n) const { return opener.calls(n); }
};

// The blank shows that the text arrives as one argument and is not split as a shell would do.
TEST_F(Opener, OpenHandsTheTextToXdgOpen) {
  platform::open("https://example.invalid/a b");
  EXPECT_EQ(calls(1), (std::vector<std::vector<std::string>>{{"https://example.invalid/a b"}}));
}

TEST_F(Opener, RevealWithoutFileManagerOpensTheParentFolderNeverTheFile) {
  auto file = dir.path / "sub" / "export.bva";
  EXPECT_EQ(platform::reveal_now(file), platform::Shown::folder);
  // Waits for the first record before the second opener starts. The two processes run
  // independently and could otherwise write in the wrong order.
  calls(1);
  EXPECT_EQ(platform::reveal_now("/does/not/exist.csv"), platform::Shown::folder);
  EXPECT_EQ(calls(2), (std::vector<std::vector<std::string>>{{(dir.path / "sub").string()}, {"/does/not"}}));
}

TEST_F(Opener, AMissingOpenerIsIgnored) {
  env.set("PATH", (dir.path / "empty").string());
  EXPECT_FALSE(platform::spawn_detached({"xdg-open", "x"}));
  platform::open("https://example.invalid/");  // must neither throw nor block
  EXPECT_EQ(platform::reveal_now(dir.path / "f"), platform::Shown::folder);
}

TEST(DownloadsDir, HomeAndUserDirs) {
  testutil::TempDir dir;
  EnvGuard env;
  // Keeps the configuration of the person running the test out of the result.
  env.set("XDG_CONFIG_HOME", (dir.path / "config").string());

  // An unset HOME and an empty one are treated alike: the path starts at the current directory.
  env.set("HOME", std::nullopt);
  EXPECT_EQ(platform::downloads_dir(), fs::path(".") / "Downloads");
  env.set("HOME", "");
  EXPECT_EQ(platform::downloads_dir(), fs::path(".") / "Downloads");

  // No user-dirs configuration: xdg-user-dir answers the home folder, which is not taken.
  env.set("HOME", (dir.path / "home").string());
  EXPECT_EQ(platform::downloads_dir(), dir.path / "home" / "Downloads");

  fs::create_directories(dir.path / "config");
  std::ofstream(dir.path / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n";
  // $HOME in the file is expanded. The folder was never created, so the answer does not depend on
  // its existence.
  EXPECT_EQ(platform::downloads_dir(), dir.path / "home" / "Herunterladen");

  // Without the tool: the plain fallback.
  env.set("PATH", (dir.path / "empty").string());
  // The configuration still names Herunterladen, so this shows that it is read through the tool
  // and not directly.
  EXPECT_EQ(platform::downloads_dir(), dir.path / "home" / "Downloads");
}

// The endpoints: local peers only; bodies through the strict reader.
class PlatformEndpoints : public planttest::PlantFixture {
 protected:
  // Can use dir because the fixture's base class is constructed before this member.
  StandInOpener opener{dir.path};
};

// A missing or wrongly typed key gives 422, a well-formed but refused address 400, another content
// type 415 and a peer on the network 403. An unknown extra key, like "x" in the first reveal case,
// does no harm.
TEST_F(PlatformEndpoints, Answers) {
  const std::string site(api_platform::kSitePrefix);
  auto lan = planttest::peer_v4(192, 168, 1, 20);
  struct Case {
    AppHandler h;
    planttest::Call call;
    int status;
    // Empty where only the status is compared.
    std::string body;
  } cases[] = {
      {api_platform::open_url, {"POST", "/api/open-url", R"({"url":")" + site + R"(hilfe"})"}, 200, R"({"ok":true})"},
      {api_platform::open_url, {"POST", "/api/open-url", R"({"url":"http://x/"})"}, 400, R"({"error":"Ungültige Anfrage"})"},
      {api_platform::open_url, {"POST", "/api/open-url", R"({"url":")" + site + R"("})", "application/json", lan}, 403,
       R"({"error":"Nur am Rechner des Collectors selbst möglich"})"},
      {api_platform::open_url, {"POST", "/api/open-url", R"({"link":"x"})"}, 422, ""},
      {api_platform::open_url, {"POST", "/api/open-url", R"({"url":1})"}, 422, ""},
      {api_platform::open_url, {"POST", "/api/open-url", R"({"url":"x"})", "text/plain"}, 415, ""},
      {api_platform::reveal, {"POST", "/api/reveal", R"({"path":"/nowhere/at/all.csv","x":1})"}, 200, R"({"ok":true})"},
      {api_platform::reveal, {"POST", "/api/reveal", R"({"path":"/a"})", "application/json", lan}, 403,
       R"({"error":"Nur am Rechner des Collectors selbst möglich"})"},
      {api_platform::reveal, {"POST", "/api/reveal", "{}"}, 422, ""},
  };
  // Counts the 200 answers, each of which starts exactly one opener.
  size_t opened = 0;
  for (auto& c : cases) {
    auto r = planttest::call(c.h, main_app(), c.call);
    EXPECT_EQ(r.status, c.status) << c.call.body;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.call.body;
    // One opener at a time, so the record's order is the cases' order.
    if (r.status == 200) opener.calls(++opened);
  }
  // Two records in total, so none of the refused requests had started an opener by then.
  EXPECT_EQ(opener.calls(2), (std::vector<std::vector<std::string>>{{site + "hilfe"}, {"/nowhere/at"}}));
}

}  // namespace
