// The update checks with stand-ins for the dialog, the updater and the restart: what is asked,
// recorded, installed and logged for each outcome of a check.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <future>
#include <thread>

#include "base/version.hpp"
#include "desktop/applog.hpp"
#include "desktop/texts.hpp"
#include "desktop/update_flow.hpp"

namespace desktop {
namespace {

// One dialog as the ask hook received it. Without a cancel text the dialog has a single button.
struct Asked {
  std::string title, message, ok;
  std::optional<std::string> cancel;
};

using Found = Result<std::optional<updater::Offer>>;

// Builds an offer against the running version. Notes are copied from the manifest when present and
// must be a string there, since get throws on another type.
updater::Offer offer(const std::string& v, nlohmann::json manifest = nlohmann::json::object()) {
  updater::Offer o;
  o.version = v;
  o.current = version::kVersion;
  o.manifest = std::move(manifest);
  if (auto n = o.manifest.find("notes"); n != o.manifest.end()) o.notes = n->get<std::string>();
  return o;
}

// Gives each test its own hooks and recorders, so check_update runs without a real dialog,
// download or restart. The hooks capture this and write to the members below, which the tests then
// compare.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's folder. Tests in
    // one process reuse the name, so TearDown removes the folder.
    dir_ = std::filesystem::temp_directory_path() / ("bv-flow-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
    ::setenv("LANGUAGE", "it", 1);  // no collector: dialogs follow the user's language
    ::unsetenv("BV_UPDATE_YES");
    // Port 0 stands for no running collector, which makes LANGUAGE decide the dialogs' language.
    hooks_.port = [] { return uint16_t(0); };
    hooks_.ask = [this](auto& t, auto& m, auto& ok, auto& cancel) {
      asked_.push_back({t, m, ok, cancel});
      return answer_;
    };
    hooks_.install = [this](const updater::Offer& o) -> Status {
      // Recorded before the error is returned, so a failed installation still counts as an
      // attempt.
      installed_.push_back(o.version);
      if (install_error_) return Error(*install_error_);
      return {};
    };
    hooks_.restart = [this] { ++restarts_; };
  }
  void TearDown() override {
    ::unsetenv("BV_UPDATE_YES");
    // Also removes the log, so the next test starts with none.
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> log_lines() {
    std::ifstream f(log_path());
    std::vector<std::string> out;
    // Keeps what follows the first "] ", so lines can be compared without their changing prefix:
    // "[x] abc" gives "abc".
    for (std::string ln; std::getline(f, ln);) out.push_back(ln.substr(ln.find("] ") + 2));
    return out;
  }

  std::filesystem::path dir_;
  UpdateHooks hooks_;
  std::vector<Asked> asked_;
  bool answer_ = false;
  std::vector<std::string> installed_;
  std::optional<std::string> install_error_;
  int restarts_ = 0;
};

TEST_F(UpdateFlow, OutcomesOfOneCheck) {
  const std::string v = version::kVersion;
  struct Case {
    const char* name;
    Result<std::optional<updater::Offer>> found;
    bool manual, yes, answer;
    std::optional<std::string> install_error;
    std::string result;                        // LAST_CHECK afterwards
    std::vector<std::string> titles;           // dialogs shown
    // Whether the install and restart hooks were called, not whether they succeeded: the failed
    // install row has true, false.
    bool installed, restarted;
  };
  const Case cases[] = {
      {"periodic, current", std::optional<updater::Offer>(), false, false, false, {}, "current", {}, false, false},
      {"manual, current", std::optional<updater::Offer>(), true, false, false, {}, "current", {"Update"}, false, false},
      {"manual, later", Found(offer("9.0.0")), true, false, false, {}, "available:9.0.0", {"Aggiornamento disponibile"},
       false, false},
      // The restart stand-in returns, as a failed exec would.
      {"periodic asks too", Found(offer("9.0.0")), false, false, true, {}, "error:Neustart fehlgeschlagen",
       {"Aggiornamento disponibile"}, true, true},
      {"BV_UPDATE_YES", Found(offer("9.0.0")), false, true, false, {}, "error:Neustart fehlgeschlagen", {}, true, true},
      {"failed install, manual", Found(offer("9.0.0")), true, true, false, "kaputt",
       "error:Installation fehlgeschlagen: kaputt", {"Update"}, true, false},
      {"failed check, periodic", Error("HTTP-Status 503"), false, false, false, {}, "error:HTTP-Status 503", {},
       false, false},
      {"failed check, manual", Error("HTTP-Status 503"), true, false, false, {}, "error:HTTP-Status 503",
       {"Update"}, false, false},
  };
  // The rows share one fixture, so recorders, answer and environment are set anew each time;
  // otherwise one row's dialogs would count for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked_.clear();
    installed_.clear();
    restarts_ = 0;
    answer_ = c.answer;
    install_error_ = c.install_error;
    if (c.yes) ::setenv("BV_UPDATE_YES", "", 1);
    else ::unsetenv("BV_UPDATE_YES");
    // The reference to c is good for this row only, which suffices because the hook is replaced
    // before the next check.
    hooks_.check = [&] { return c.found; };
    check_update(hooks_, c.manual);
    // The pair holds the time of the check first and its result text second.
    EXPECT_EQ(last_check().second, c.result);
    EXPECT_GT(last_check().first, 0);
    std::vector<std::string> titles;
    for (auto& a : asked_) titles.push_back(a.title);
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(!installed_.empty(), c.installed);
    EXPECT_EQ(restarts_ > 0, c.restarted);
    // The busy mark must be cleared on every outcome, failures included, or later checks would be
    // turned away.
    EXPECT_FALSE(checking());
  }
  // The texts of the dialogs, in Italian.
  asked_.clear();
  hooks_.check = [] { return Result<std::optional<updater::Offer>>(std::optional<updater::Offer>()); };
  check_update(hooks_, true);
  // Stops the test here if no dialog came, since the next lines index the first entry.
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].message, "Busvane " + v + " è aggiornato.");
  EXPECT_EQ(asked_[0].ok, "OK");
  EXPECT_FALSE(asked_[0].cancel);
  asked_.clear();
  hooks_.check = [] { return Result<std::optional<updater::Offer>>(Error("HTTP-Status 503")); };
  check_update(hooks_, true);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].message,
            "La ricerca di aggiornamenti non è riuscita:\nHTTP-Status 503\n\nC'è una connessione Internet?");
  // The log has gathered the lines of all checks above. Its texts are German even though the
  // dialogs are Italian.
  const auto log = log_lines();
  EXPECT_NE(std::find(log.begin(), log.end(), "Update: auf später verschoben"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Update installiert – Neustart"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Update-Prüfung: HTTP-Status 503"), log.end());
}

// The first check runs on its own thread and blocks inside ask, holding the busy state while this
// thread tries a second one. Two promises order the steps: shown says the dialog is up, close lets
// it return.
TEST_F(UpdateFlow, ACheckWaitingInItsDialogTurnsOthersAway) {
  std::promise<void> shown, close;
  auto closed = close.get_future().share();
  hooks_.check = [] { return Result<std::optional<updater::Offer>>(std::optional<updater::Offer>()); };
  hooks_.ask = [&](auto&, auto&, auto&, auto&) {
    // A promise can be set once, so a second dialog would throw here and fail the test.
    shown.set_value();
    closed.wait();
    return true;
  };
  std::thread first([&] { check_update(hooks_, true); });
  // Without this wait, checking() could be read before the first check has begun.
  shown.get_future().wait();
  EXPECT_TRUE(checking());
  EXPECT_TRUE(update_info()["checking"].get<bool>());
  int checks = 0;
  // The first check is past its own check hook once its dialog shows, so the counter sees the
  // second call alone.
  hooks_.check = [&] {
    ++checks;
    return Result<std::optional<updater::Offer>>(std::optional<updater::Offer>());
  };
  check_update(hooks_, true);  // returns at once, shows nothing
  EXPECT_EQ(checks, 0);
  // Must come before join: the first thread waits for it and would otherwise never end.
  close.set_value();
  first.join();
  EXPECT_FALSE(checking());
}

// The entry for the language is preferred, then the general notes. The chosen text is trimmed, so
// "  Italiano \n" appears as "Italiano"; if nothing remains, the label goes too.
TEST(UpdateMessage, NotesByLanguageThenGeneralThenNone) {
  struct Case {
    nlohmann::json manifest;
    const char* lang;
    std::string block;
  };
  const Case cases[] = {
      {{{"notes", "General"}, {"notes_i18n", {{"it", "  Italiano \n"}}}}, "it", "\n\nNovità:\nItaliano"},
      {{{"notes", "General"}, {"notes_i18n", {{"it", "Italiano"}}}}, "de", "\n\nNeu:\nGeneral"},
      {{{"notes", "General"}, {"notes_i18n", {{"it", "   "}}}}, "it", ""},   // an empty entry hides the notes
      {{{"notes", "General"}}, "pt", "\n\nNew:\nGeneral"},                   // looked up under "pt", English label
      {nlohmann::json::object(), "de", ""},
  };
  for (const auto& c : cases) {
    const auto o = offer("9.0.0", c.manifest);
    const std::string lang = c.lang;
    // Built from the same text table, so this test pins the order and blank lines of the message
    // rather than its wording.
    const std::string head = fill(fill(t(lang, "available"), "{0}", "9.0.0"), "{1}", version::kVersion);
    EXPECT_EQ(available_message(o, lang), head + c.block + "\n\n" + t(lang, "restart")) << c.manifest.dump();
  }
}

// The expected order is alphabetical, the order in which nlohmann::json's default object type
// iterates.
TEST(UpdateInfo, MembersInOrder) {
  const auto j = update_info();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"checking", "lastCheck", "result", "store", "version"}));
  EXPECT_EQ(j["store"], false);
  EXPECT_EQ(j["version"], version::kVersion);
}

}  // namespace
}  // namespace desktop
