// Driving the user's service manager: which systemctl calls are made, the dry run, failures, and a
// whole install / restart / uninstall cycle under the stand-in supervisor.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/exec.hpp"
#include "install/service.hpp"
#include "install/service_test_env.hpp"

using namespace service_test;
using Calls = std::vector<std::vector<std::string>>;

namespace {

const std::string unit = "de.busvane.collector.service";

class ServiceSystemctl : public ServiceEnv {
 protected:
  fs::path program() const { return root / "app" / "bv-collector"; }
  void SetUp() override {
    ServiceEnv::SetUp();
    write_script(program(), "exit 0");
  }
};

// The order matters: the manager has to read the new unit before it can enable it and start it.
// Restart instead of start makes an already running service take up the new unit too. `unit` must
// be defined above, since globals of one file are initialised from top to bottom.
const Calls install_calls = {
    {"--user", "daemon-reload"},
    {"--user", "enable", unit},
    {"--user", "--no-block", "restart", unit},
};

TEST_F(ServiceSystemctl, InstallReloadsEnablesThenRestartsWithoutBlocking) {
  ASSERT_TRUE(service::install_exe(program()));
  EXPECT_EQ(calls(), install_calls);
  EXPECT_TRUE(fs::exists(service::unit_path()));
  EXPECT_TRUE(fs::is_directory(service::log_path().parent_path()));
  // Looks at the link itself, which shows that the service was enabled and not only written.
  EXPECT_TRUE(fs::is_symlink(service::unit_path().parent_path() / "default.target.wants" / unit));
}

TEST_F(ServiceSystemctl, UninstallDisablesRemovesReloadsThenStopsWithoutBlocking) {
  ASSERT_TRUE(service::install_exe(program()));
  // Drops the calls of the installation, so only those of the uninstall are compared.
  fs::remove(calls_log());
  ASSERT_TRUE(service::uninstall());
  // The unit is disabled while its file still exists, and the manager reloads once the file is
  // gone.
  EXPECT_EQ(calls(), (Calls{
                         {"--user", "disable", unit},
                         {"--user", "daemon-reload"},
                         {"--user", "--no-block", "stop", unit},
                     }));
  EXPECT_FALSE(fs::exists(service::unit_path()));
  EXPECT_FALSE(fs::exists(service::unit_path().parent_path() / "default.target.wants" / unit));
}

// Without a unit file there is nothing to disable; stopping a unit that is not loaded is no failure.
TEST_F(ServiceSystemctl, UninstallWithoutUnitOnlyStops) {
  ASSERT_TRUE(service::uninstall());
  EXPECT_EQ(calls(), (Calls{{"--user", "--no-block", "stop", unit}}));
}

TEST_F(ServiceSystemctl, DryRunOnlyForExactlyOne) {
  // Only the exact text "1" switches the dry run on; "true", " 1" with a blank and the empty value
  // all drive the manager.
  for (const char* value : {"1", "true", "yes", "0", " 1", ""}) {
    SCOPED_TRACE(value);
    fs::remove(calls_log());
    set("BV_SERVICE_DRYRUN", value);
    bool dry = std::string(value) == "1";
    EXPECT_EQ(service::dry_run(), dry);
    ASSERT_TRUE(service::install_exe(program()));
    // Holds in the dry run as well: the unit file is written and removed either way, only the
    // systemctl calls are left out.
    EXPECT_TRUE(service::status().installed);
    ASSERT_TRUE(service::uninstall());
    EXPECT_FALSE(service::status().installed);
    EXPECT_EQ(calls().empty(), dry);
    EXPECT_EQ(fs::exists(calls_log()), !dry);
  }
}

TEST_F(ServiceSystemctl, ManagerFailuresAreReturnedAfterTheUnitIsWritten) {
  for (auto [verb, command] : std::initializer_list<std::pair<const char*, std::string>>{
           {"daemon-reload", "systemctl --user daemon-reload"},
           {"enable", "systemctl --user enable " + unit},
           {"restart", "systemctl --user --no-block restart " + unit}}) {
    SCOPED_TRACE(verb);
    set("BV_SYSTEMCTL_FAIL", verb);
    auto st = service::install_exe(program());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().chain(), command + " fehlgeschlagen: Failed to connect to bus: No such file or directory");
    // The unit is written before the first call, so it stays in place whichever step fails.
    EXPECT_TRUE(service::status().installed);
  }
}

TEST_F(ServiceSystemctl, MissingSystemctlIsAnError) {
  fs::create_directories(root / "empty");
  set("PATH", (root / "empty").string());
  auto st = service::install_exe(program());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chain(), "systemctl konnte nicht gestartet werden: No such file or directory");
  EXPECT_FALSE(service::uninstall());
}

// ---- A whole cycle under the stand-in supervisor ---------------------------------------------------

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// A file that does not exist yet gives an empty list, so callers can poll before the program has
// written anything.
std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> out;
  std::ifstream f(file);
  for (pid_t p; f >> p;) out.push_back(p);
  return out;
}

// Waits (at most 30 s) until `cond` holds.
template <class F>
bool eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The condition is tested before the time, so one that already holds returns at once and is
  // never reported as timed out.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ServiceSupervised : public ServiceEnv {
 protected:
  // A folder name the unit has to quote and escape.
  fs::path dir() const { return root / "Bus vane 100% $X & ä"; }
  fs::path program() const { return dir() / "bv-collector"; }

  void SetUp() override {
    // Comes first because it sets BV_SYSTEMCTL_SUPERVISE to 0, which the next line overrides.
    ServiceEnv::SetUp();
    set("BV_SYSTEMCTL_SUPERVISE", "1");
    // Records itself, leaves a child and a detached grandchild behind, and waits.
    write_script(program(),
                 "d=$(dirname \"$0\")\n"
                 "echo \"started $$\"\n"
                 "env > \"$d/env.$$\"\n"
                 "sleep 300 & echo $! >> \"$d/kids\"\n"
                 "setsid sleep 300 & echo $! >> \"$d/kids\"\n"
                 "echo $$ >> \"$d/mains\"\n"
                 "wait\n");
  }

  void TearDown() override {
    platform::run({"systemctl", "--user", "stop", unit});  // never leave a supervisor behind
    ServiceEnv::TearDown();
  }
};

TEST_F(ServiceSupervised, InstallRunsRestartsAndUninstallEndsEverything) {
  // Blanks, quotes, a percent sign and a backslash have a meaning of their own in unit files and
  // must reach the program unchanged.
  const std::string db = (root / "Daten \"neu\" 50%\\x" / "collector.db").string();
  set("BV_PORT", "8791");
  set("BV_DB", db);

  ASSERT_TRUE(service::install_exe(program()));
  // The script writes its own id last, so once it shows up here the environment file is complete.
  ASSERT_TRUE(eventually([&] { return pids_in(dir() / "mains").size() == 1; }));
  const pid_t first = pids_in(dir() / "mains")[0];

  // The added line break lets the first line be found like the others, as a whole line and not as
  // the end of a longer name.
  std::string env = "\n" + read_file(dir() / ("env." + std::to_string(first)));
  EXPECT_NE(env.find("\nXPC_SERVICE_NAME=de.busvane.collector\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nBV_PORT=8791\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nBV_DB=" + db + "\n"), std::string::npos) << env;
  EXPECT_EQ(read_file(service::log_path()), "started " + std::to_string(first) + "\n");

  // The service ends on its own: it is started again, and what it left behind is gone.
  ASSERT_TRUE(eventually([&] { return pids_in(dir() / "kids").size() == 2; }));
  // Kept before the kill, because the restarted program appends its children to the same file.
  const auto first_kids = pids_in(dir() / "kids");
  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return pids_in(dir() / "mains").size() == 2; }));
  // One of the two has its own session through setsid, so ending the main process or its group
  // alone would miss it.
  for (pid_t k : first_kids) EXPECT_TRUE(eventually([&] { return !alive(k); })) << k;
  EXPECT_NE(read_file(service::log_path()).find("started " + std::to_string(pids_in(dir() / "mains")[1])),
            std::string::npos);

  // Two starts with two children each. Waiting for all four makes sure that the uninstall is
  // tested on each of them.
  ASSERT_TRUE(eventually([&] { return pids_in(dir() / "kids").size() == 4; }));
  ASSERT_TRUE(service::uninstall());
  // Stopping does not block, so the processes may outlive the call for a moment and are polled.
  for (pid_t p : pids_in(dir() / "mains")) EXPECT_TRUE(eventually([&] { return !alive(p); })) << p;
  for (pid_t p : pids_in(dir() / "kids")) EXPECT_TRUE(eventually([&] { return !alive(p); })) << p;
  EXPECT_FALSE(service::status().installed);

  // One installation and one uninstall. The start after the kill is the supervisor's own work and
  // adds no call.
  Calls want = install_calls;
  want.insert(want.end(), {{"--user", "disable", unit},
                           {"--user", "daemon-reload"},
                           {"--user", "--no-block", "stop", unit}});
  EXPECT_EQ(calls(), want);
}

// A reinstall with other settings reaches the running service: the new unit is loaded before the
// restart.
TEST_F(ServiceSupervised, ReinstallRestartsWithTheNewUnit) {
  set("BV_PORT", "8791");
  ASSERT_TRUE(service::install_exe(program()));
  // The first process must be running, or the second installation would not meet a live service.
  ASSERT_TRUE(eventually([&] { return pids_in(dir() / "mains").size() == 1; }));
  set("BV_PORT", "8792");
  ASSERT_TRUE(service::install_exe(program()));
  ASSERT_TRUE(eventually([&] { return pids_in(dir() / "mains").size() == 2; }));
  const pid_t second = pids_in(dir() / "mains")[1];
  EXPECT_NE(("\n" + read_file(dir() / ("env." + std::to_string(second)))).find("\nBV_PORT=8792\n"),
            std::string::npos);
  // Checked without waiting: the old process must have ended before the new one was started.
  EXPECT_FALSE(alive(pids_in(dir() / "mains")[0]));
}

}  // namespace
