// The self-update's pieces: the manifest, the address rule, the trusted comment, the state's JSON
// form, the request rules and the hourly loop under a replaced clock.
#include "install/selfupdate.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Checks the self-update's parsing and matching rules against tables of cases, and drives its
// hourly loop over scripted passes instead of real time. The update state is shared by the whole
// process and reached through selfupdate::set and selfupdate::state, so tests that look at it
// start from reset_state, directly or through run_hourly. run_hourly hands the loop callbacks that
// answer from the current Pass and note in a Run what was done; its replaced sleep moves on to the
// next pass and ends the loop when none is left. The tests then compare the notes and the state
// left behind.
void reset_state() {
  selfupdate::set([](selfupdate::State& s) {
    s.available.reset();
    s.checked.reset();
    s.error.reset();
    s.busy = false;
  });
}

TEST(SelfUpdate, ReadsTheManifestEntryOfThisPlatform) {
  struct Case {
    const char* text;
    bool ok;
    // Looked at only when `ok` is true: a manifest without this platform is valid, it just yields
    // no entry.
    bool entry;
  };
  // Unknown members such as "notes" are ignored, but a version that is no string, platforms that
  // are no object, or an entry without its signature fail the whole manifest.
  const Case cases[] = {
      {R"({"version":"0.1.45","platforms":{"linux-x86_64":{"url":"https://h/x","signature":"c2ln"}}})", true, true},
      {R"({"version":"0.1.45","platforms":{"macos-universal":{"url":"https://h/x","signature":"c2ln"}},"notes":1})",
       true, false},
      {R"({"version":"0.1.45","platforms":{}})", true, false},
      {R"({"version":"0.1.45"})", false, false},
      {R"({"platforms":{}})", false, false},
      {R"({"version":45,"platforms":{}})", false, false},
      {R"({"version":"0.1.45","platforms":[]})", false, false},
      {R"({"version":"0.1.45","platforms":{"linux-x86_64":{"url":"https://h/x"}}})", false, false},
      {R"([1,2])", false, false},
      {"not json", false, false},
  };
  for (const auto& c : cases) {
    auto m = selfupdate::parse_manifest(c.text);
    ASSERT_EQ(m.ok(), c.ok) << c.text;
    if (!m.ok()) continue;
    EXPECT_EQ(m->version, "0.1.45");
    ASSERT_EQ(m->entry.has_value(), c.entry) << c.text;
    if (c.entry) EXPECT_EQ(m->entry->url, "https://h/x");
  }
}

TEST(SelfUpdate, FetchesOverHttpsOrFromLoopbackOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://download.example/x.json", true}, {"HTTPS://download.example/x", true},
      {"http://127.0.0.1:8080/m.json", true},    {"http://127.9.9.9/m", true},
      {"http://[::1]:81/m", true},               {"http://10.77.0.2:8080/m.json", false},
      {"http://localhost/m", false},             {"http://127.0.0.1.example/m", false},
      {"http://127.0.0.1@evil.example/m", false}, {"ftp://127.0.0.1/m", false},
      {"file:///etc/passwd", false},             {"http://192.168.1.1/", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(selfupdate::url_allowed(url).ok(), ok) << url;
}

TEST(SelfUpdate, TrustedCommentMustNameTheVersion) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"version:0.1.45", "0.1.45", true},
      {"timestamp:1\tversion:0.1.45\tfile:x", "0.1.45", true},
      {"version:0.1.45.1", "0.1.45", false},
      {"version:0.1.4", "0.1.45", false},
      {"timestamp:1\tfile:bv-collector", "0.1.45", false},
      {"xversion:0.1.45", "0.1.45", false},
      {"", "0.1.45", false},
  };
  for (auto [comment, version, ok] : cases) EXPECT_EQ(selfupdate::names_version(comment, version), ok) << comment;
}

TEST(SelfUpdate, StateMembersInKeyOrderAndOutsideTheCopyNothingRuns) {
  reset_state();
  auto s = selfupdate::state();
  EXPECT_FALSE(s.supported) << "the test program is no standalone copy";
  const std::string text = selfupdate::to_json(s).dump();
  // The current version is spliced in from the state, so the expected text holds for any build.
  EXPECT_EQ(text, R"({"available":null,"busy":false,"checked":null,"current":")" + s.current +
                      R"(","error":null,"supported":false})");
  auto st = selfupdate::update_now();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "Dieser Collector aktualisiert sich nicht selbst (App, Docker oder Home Assistant aktualisieren ihn).");
  selfupdate::ensure_checked();
  EXPECT_FALSE(selfupdate::state().checked.has_value());
}

// ---- The hourly loop ---------------------------------------------------------------------------

struct Pass {
  int day;   // day of month
  int hour;  // local hour
  bool newer = true;
  // Wins over `newer`, because the check callback tests it first.
  bool check_fails = false;
};

struct Run {
  // One entry more than there are passes: the last sleep is the one that ends the loop.
  std::vector<std::chrono::seconds> sleeps;
  std::vector<std::string> installs;  // "day/hour" of each installation
  std::vector<std::string> events;
  std::vector<bool> busy_during_install;
};

// Runs the loop over the passes; `auto_on` and `busy` as given.
Run run_hourly(const std::vector<Pass>& passes, bool auto_on, bool busy = false) {
  reset_state();
  // Has to follow reset_state, which clears the flag.
  if (busy) selfupdate::set([](selfupdate::State& s) { s.busy = true; });
  Run out;
  size_t pass = 0;
  selfupdate::Hourly h;
  h.auto_on = [auto_on] { return auto_on; };
  h.event = [&](const std::string& text) { out.events.push_back(text); };
  h.check = [&]() -> Result<std::optional<selfupdate::Newer>> {
    const Pass& p = passes[pass];
    if (p.check_fails) return Error("keine Verbindung");
    if (!p.newer) return std::optional<selfupdate::Newer>();
    return std::optional<selfupdate::Newer>(selfupdate::Newer{"0.2.0", {"https://h/x", "sig"}});
  };
  // Fails every time, so the loop carries on to later passes and leaves an error in the state to
  // compare.
  h.install = [&](const selfupdate::Newer&) {
    out.installs.push_back(std::to_string(passes[pass].day) + "/" + std::to_string(passes[pass].hour));
    out.busy_during_install.push_back(selfupdate::state().busy);
    return Error("Neustart nach dem Update fehlgeschlagen");
  };
  h.clock.local_now = [&] {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so this is December 2026. The weekday and day of
    // the year stay 0.
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = passes[pass].day;
    t.tm_hour = passes[pass].hour;
    return t;
  };
  bool first = true;
  h.clock.sleep = [&](std::chrono::seconds d) {
    out.sleeps.push_back(d);
    // The first sleep comes before pass 0 and must not advance. With three passes the calls leave
    // `pass` at 0, 1, 2 and 3, and the fourth returns false.
    if (!first) ++pass;
    first = false;
    return pass < passes.size();
  };
  selfupdate::hourly(h);
  return out;
}

TEST(SelfUpdateHourly, FirstCheckAfter120sThenHourly) {
  auto r = run_hourly({{1, 10}, {1, 11}, {1, 12}}, true);
  EXPECT_EQ(r.sleeps, (std::vector<std::chrono::seconds>{120s, 3600s, 3600s, 3600s}));
  EXPECT_TRUE(r.installs.empty());
}

TEST(SelfUpdateHourly, InstallsOnlyInHour03OnceADay) {
  struct Case {
    const char* name;
    std::vector<Pass> passes;
    bool auto_on;
    bool busy;
    std::vector<std::string> installs;
  };
  // A day is used up by an attempted installation, even a failed one: two passes at 1/3 install
  // once. A failed check does not use it up, so the next pass in the same hour still installs.
  const Case cases[] = {
      {"hour 03 of two days, twice the first day", {{1, 2}, {1, 3}, {1, 3}, {1, 4}, {2, 3}}, true, false, {"1/3", "2/3"}},
      {"switched off", {{1, 3}, {2, 3}}, false, false, {}},
      {"nothing newer", {{1, 3, false}}, true, false, {}},
      {"a failed check", {{1, 3, true, true}, {1, 3}}, true, false, {"1/3"}},
      {"a requested installation under way", {{1, 3}}, true, true, {}},
      {"other hours", {{1, 0}, {1, 15}, {1, 23}}, true, false, {}},
  };
  for (const auto& c : cases) {
    auto r = run_hourly(c.passes, c.auto_on, c.busy);
    EXPECT_EQ(r.installs, c.installs) << c.name;
    EXPECT_EQ(r.events.size(), c.installs.size()) << c.name;
    for (bool b : r.busy_during_install) EXPECT_TRUE(b) << c.name;
    if (!c.installs.empty()) {
      EXPECT_EQ(r.events[0], "Automatische Aktualisierung auf 0.2.0 (nachts)");
      auto s = selfupdate::state();
      // The flag must be cleared after a failure too, otherwise the installation of day 2 would be
      // held back as if one were under way.
      EXPECT_FALSE(s.busy) << c.name;
      EXPECT_EQ(s.error, "Neustart nach dem Update fehlgeschlagen") << c.name;
    }
  }
}

TEST(SelfUpdateHourly, AFailedCheckIsRecorded) {
  // Hour 5 is outside the installation hour, yet the check runs and its failure is kept.
  run_hourly({{1, 5, true, true}}, true);
  EXPECT_EQ(selfupdate::state().error, "Prüfen fehlgeschlagen: keine Verbindung");
}

}  // namespace
