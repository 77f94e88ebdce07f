// Setting up and removing unattended operation: what lands in the main database, how the password
// rules and the BV_PASSWORD case protect the installed service, the quit request to a running plain
// collector, and removal with a missing or unreadable database.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/guard_core.hpp"
#include "install/service.hpp"
#include "install/service_test_env.hpp"
#include "install/standalone.hpp"
#include "store/store.hpp"

using namespace service_test;

namespace {

// A loopback listener that takes one connection and keeps everything it sends until it closes.
class QuitListener {
 public:
  // Binding with port 0 lets the system pick a free port, which getsockname then reports. As the
  // socket already listens, a client can connect, send and close before received() is called; the
  // connection waits in the queue. That lets a test do both sides on one thread.
  QuitListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~QuitListener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // What the first connection sent before it closed.
  std::string received() {
    // Waits until a connection is there, so call it after the code that is expected to connect.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string out;
    char buf[512];
    // One read may return only part of the data, so reading goes on until the other side closes
    // and read gives 0.
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(c);
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Each test works on a database in a subfolder of root, named through BV_DB. Removing that
// subfolder clears the database and the port file together, which the looping tests use to start
// each round afresh.
class Standalone : public ServiceEnv {
 protected:
  void SetUp() override {
    ServiceEnv::SetUp();
    set("BV_DB", db_path().string());
    // A password from the surrounding shell would otherwise count as given and change which hash
    // is stored.
    unset("BV_PASSWORD");
  }
  fs::path db_path() const { return root / "plantdata" / "collector.db"; }
  // The port file lies beside the database, so ask_to_quit() can find it from the database path
  // alone.
  fs::path port_file() const { return db_path().parent_path() / "collector.port"; }

  std::optional<std::string> meta(const char* key) const {
    auto db = store::open_readonly(db_path());
    // A database that cannot be opened gives nullopt, so a comparison with an expected value fails
    // instead of crashing.
    if (!db) return std::nullopt;
    return store::get_meta(*db, key);
  }
  // Events as "kind: text", oldest first.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    auto db = store::open_readonly(db_path());
    if (!db) return out;
    auto rows = store::recent_events(*db, 100);
    // The rows come newest first and are walked backwards, so front() is the oldest event and
    // back() the latest.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.push_back(it->kind + ": " + it->text);
    return out;
  }
  void store_meta(const char* key, const char* value) {
    auto db = store::open(db_path());
    // ASSERT leaves only this helper; the calling test carries on and fails at its own checks.
    ASSERT_TRUE(db);
    ASSERT_TRUE(store::set_meta(*db, key, value));
  }
};

// ---- Texts ----------------------------------------------------------------------------------------

// ---- Quit request ---------------------------------------------------------------------------------

TEST_F(Standalone, QuitRequestGoesToThePortFilePort) {
  EXPECT_EQ(standalone::quit_request.size(), 82u);
  // The number in the port file may have blanks, a line end or a plus sign around it.
  for (const char* form : {"%d", " %d\n", "+%d"}) {
    SCOPED_TRACE(form);
    // Each round needs a fresh listener, because the text has to come from that round's own
    // connection.
    QuitListener l;
    char text[32];
    std::snprintf(text, sizeof text, form, l.port());
    write_file(port_file(), text);
    EXPECT_TRUE(standalone::ask_to_quit(db_path().string()));
    EXPECT_EQ(l.received(), standalone::quit_request);
  }
}

TEST_F(Standalone, NoQuitRequestWithoutAUsablePort) {
  // The listener is closed at the end of the block, so the port is a valid number that nobody
  // answers on.
  uint16_t closed_port;
  {
    QuitListener gone;
    closed_port = gone.port();
  }
  // The numbers outside the range must be refused, not cut to 16 bits: 70000 would become 4464 and
  // -80 would become 65456, both of which look like usable ports.
  struct Case {
    const char* name;
    std::optional<std::string> file;
  } cases[] = {
      {"no port file", std::nullopt},
      {"text", "abc"},
      {"past 65535", "70000"},
      {"negative", "-80"},
      {"zero", "0"},
      {"nothing listening", std::to_string(closed_port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(port_file());
    if (c.file) write_file(port_file(), *c.file);
    EXPECT_FALSE(standalone::ask_to_quit(db_path().string()));
  }
}

// ---- Set-up ---------------------------------------------------------------------------------------

TEST_F(Standalone, SetupStoresTheServerSettingsAndInstallsTheCopy) {
  for (bool lock_local : {true, false}) {
    SCOPED_TRACE(lock_local);
    // Without this the second round would find the first round's password and events. It also
    // deletes the port file, so that is written afterwards.
    fs::remove_all(db_path().parent_path());
    QuitListener plain;
    write_file(port_file(), std::to_string(plain.port()));

    // The blanks around the password are dropped before hashing, as the comparison with the hash
    // of "geheim1" shows.
    ASSERT_TRUE(standalone::setup_standalone(std::string("  geheim1 "), lock_local));

    EXPECT_EQ(meta("access_pw"), guard::password_hash("geheim1"));
    EXPECT_EQ(meta("server_mode"), "1");
    EXPECT_EQ(meta("lock_local"), lock_local ? "1" : "0");
    EXPECT_EQ(events(), (std::vector<std::string>{"access: Zugangskennwort gesetzt",
                                                  "service: Dauerbetrieb eingerichtet (eigenständiger Collector)"}));
    // The request was sent during set-up and has been waiting in the listener's queue since then.
    EXPECT_EQ(plain.received(), standalone::quit_request);
    EXPECT_TRUE(fs::is_regular_file(service::standalone_exe()));
    EXPECT_EQ(service::status().program, service::standalone_exe().string());
  }
}

// The service does not get BV_PASSWORD, so a set-up that relies on it stores its hash.
TEST_F(Standalone, BvPasswordAloneIsStoredForTheService) {
  set("BV_PASSWORD", " vom Start ");
  ASSERT_TRUE(standalone::setup_standalone(std::nullopt, true));
  // Unlike a password passed in, the one from BV_PASSWORD is hashed with its blanks.
  EXPECT_EQ(meta("access_pw"), guard::password_hash(" vom Start "));
  EXPECT_EQ(guard::access_hash(db_path().string()).hash, *meta("access_pw"));
  EXPECT_EQ(events().front(), "access: Zugangskennwort gesetzt");
}

TEST_F(Standalone, AStoredHashIsKeptWhenNoPasswordIsGiven) {
  for (bool with_env : {false, true}) {
    SCOPED_TRACE(with_env);
    fs::remove_all(db_path().parent_path());
    store_meta("access_pw", "abc123");
    if (with_env) set("BV_PASSWORD", "anderes-kennwort");
    // A password of blanks only counts as not given. The stored hash then stays, even if
    // BV_PASSWORD holds something else, and no password event is written.
    ASSERT_TRUE(standalone::setup_standalone(std::string(" \t "), true));
    EXPECT_EQ(meta("access_pw"), "abc123");
    EXPECT_EQ(events(), (std::vector<std::string>{"service: Dauerbetrieb eingerichtet (eigenständiger Collector)"}));
  }
}

// The settings are stored before the service is installed and are not rolled back when enabling
// fails. The lock_local value of "0" comes from the false passed in here.
TEST_F(Standalone, AFailedInstallKeepsTheSettings) {
  set("BV_SYSTEMCTL_FAIL", "enable");
  auto st = standalone::setup_standalone(std::string("geheim1"), false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().chain().find("Failed to connect to bus"), std::string::npos) << st.error().chain();
  EXPECT_EQ(meta("server_mode"), "1");
  EXPECT_EQ(meta("lock_local"), "0");
}

TEST_F(Standalone, ADatabaseThatCannotBeOpenedChangesNothing) {
  // A regular file in place of the parent folder makes it impossible to create or open the
  // database. Set-up has to stop there, before the unit or the copy is written.
  write_file(root / "blocker", "a file where a folder should be");
  set("BV_DB", (root / "blocker" / "collector.db").string());
  EXPECT_FALSE(standalone::setup_standalone(std::string("geheim1"), true));
  EXPECT_FALSE(fs::exists(service::unit_path()));
  EXPECT_FALSE(fs::exists(service::standalone_dir()));
}

// ---- Removal --------------------------------------------------------------------------------------

TEST_F(Standalone, RemovalSwitchesServerModeOffAndKeepsThePassword) {
  // Set up with the local lock on, so the "0" after removal shows that removal itself switched it
  // off.
  ASSERT_TRUE(standalone::setup_standalone(std::string("geheim1"), true));
  ASSERT_TRUE(standalone::remove_standalone());
  EXPECT_EQ(meta("server_mode"), "0");
  EXPECT_EQ(meta("lock_local"), "0");
  EXPECT_EQ(meta("access_pw"), guard::password_hash("geheim1"));
  EXPECT_EQ(events().back(), "service: Dauerbetrieb entfernt");
  EXPECT_FALSE(fs::exists(service::unit_path()));
  EXPECT_FALSE(fs::exists(service::standalone_dir()));
}

TEST_F(Standalone, RemovalGoesOnWithoutAUsableDatabase) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
  } cases[] = {{"no database", std::nullopt}, {"not a database", std::string(4096, 'x')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db_path().parent_path());
    // Installs the service directly, since setup_standalone() would create the very database these
    // cases do without.
    ASSERT_TRUE(service::install_standalone());
    if (c.content) write_file(db_path(), *c.content);
    ASSERT_TRUE(standalone::remove_standalone());
    EXPECT_FALSE(fs::exists(service::unit_path()));
    EXPECT_FALSE(fs::exists(service::standalone_dir()));
    // Removal must not repair or replace a file it cannot read, nor create a database or its
    // folder where there was none.
    if (c.content) EXPECT_EQ(read_file(db_path()), *c.content);
    else EXPECT_FALSE(fs::exists(db_path().parent_path()));
  }
}

TEST_F(Standalone, RemovalReportsAFailedUninstallAndKeepsTheCopy) {
  ASSERT_TRUE(service::install_standalone());
  set("BV_SYSTEMCTL_FAIL", "disable");
  EXPECT_FALSE(standalone::remove_standalone());
  // While the unit may still be enabled, the program it names has to stay in place.
  EXPECT_TRUE(fs::exists(service::standalone_exe()));
}

}  // namespace
