// The unit file: its text, what the service manager makes of it, and reading it back as status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/exec.hpp"
#include "install/service.hpp"
#include "install/service_test_env.hpp"

using namespace service_test;

namespace {

// Tests that compare paths or unit text literally call use_anna() first. Tests that write a unit
// file leave it out, because service::unit_path() would then point below /home/anna.
class ServiceUnit : public ServiceEnv {
 protected:
  // Fixed places, so the unit text can be compared literally (nothing is written here).
  void use_anna() {
    set("HOME", "/home/anna");
    // The three XDG variables have to go, as an absolute value left in the environment would win
    // over the HOME fallback and change every expected path.
    unset("XDG_CONFIG_HOME");
    unset("XDG_DATA_HOME");
    unset("XDG_STATE_HOME");
  }

  // Runs systemd's own checker on the unit file. It needs a runtime folder but no running manager.
  void expect_systemd_accepts(const fs::path& unit) {
    // The folder lies below the test's own root, so the check works on machines without a login
    // session.
    fs::path runtime = root / "runtime";
    fs::create_directories(runtime);
    // The XDG base directory rules ask for a runtime folder that only its owner can enter, hence
    // mode 0700.
    fs::permissions(runtime, fs::perms(0700));
    set("XDG_RUNTIME_DIR", runtime.string());
    auto r = platform::run({"systemd-analyze", "verify", "--user", unit.string()});
    // Only a checker that could not be run leads here; a non-zero exit is a result and fails
    // below. GTEST_SKIP returns from this helper alone, so the calling test still runs its
    // remaining checks.
    if (!r) GTEST_SKIP() << "systemd-analyze not available: " << r.error().chain();
    EXPECT_EQ(r->exit_code, 0) << r->err;
    // The checker can exit with 0 and still print warnings, for example about a key it does not
    // know, so its error output has to be empty too.
    EXPECT_EQ(r->err, "") << "systemd-analyze warns about\n" << read_file(unit);
  }
};

// Three stages on one environment: HOME alone, then XDG values on top, then neither. Each stage
// builds on the variables the one before it left set.
TEST_F(ServiceUnit, PlacesFollowXdgWithHomeFallback) {
  use_anna();
  EXPECT_EQ(service::unit_path(), "/home/anna/.config/systemd/user/de.busvane.collector.service");
  EXPECT_EQ(service::standalone_exe(), "/home/anna/.local/share/Busvane-Service/bv-collector");
  EXPECT_EQ(service::source_file(), "/home/anna/.local/share/Busvane-Service/source.txt");
  EXPECT_EQ(service::log_path(), "/home/anna/.local/state/Busvane/collector.log");

  set("XDG_CONFIG_HOME", "/etc-anna");
  set("XDG_DATA_HOME", "relative/ignored");  // only absolute XDG values count
  set("XDG_STATE_HOME", "/var/anna");
  EXPECT_EQ(service::unit_path(), "/etc-anna/systemd/user/de.busvane.collector.service");
  // XDG_DATA_HOME is relative here, so the data folder stays below HOME while the other two places
  // move.
  EXPECT_EQ(service::standalone_dir(), "/home/anna/.local/share/Busvane-Service");
  EXPECT_EQ(service::log_path(), "/var/anna/Busvane/collector.log");

  unset("HOME");
  // XDG_CONFIG_HOME still holds /etc-anna from the second stage and would hide the fallback to "."
  // that the last line checks.
  unset("XDG_CONFIG_HOME");
  EXPECT_EQ(service::home(), ".");
  EXPECT_EQ(service::unit_path(), "./.config/systemd/user/de.busvane.collector.service");
}

// The whole text is compared, so a new, missing or moved line fails here. Program and environment
// values are quoted, the log path is not. The BV_PORT line appears although this test sets no
// port, while BV_DB gets no line.
TEST_F(ServiceUnit, GoldenTextWithDefaults) {
  use_anna();
  auto text = service::unit_text("/home/anna/.local/share/Busvane-Service/bv-collector");
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Busvane Collector\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/home/anna/.local/share/Busvane-Service/bv-collector\"\n"
            "Restart=always\n"
            "RestartSec=2\n"
            "LimitNOFILE=65536\n"
            "Environment=\"XPC_SERVICE_NAME=de.busvane.collector\"\n"
            "Environment=\"BV_PORT=8780\"\n"
            "StandardOutput=append:/home/anna/.local/state/Busvane/collector.log\n"
            "StandardError=append:/home/anna/.local/state/Busvane/collector.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

// Beside the defaults above, only these lines change.
TEST_F(ServiceUnit, TextCarriesPortAndDatabaseEscaped) {
  // Each kind of value has its own escaping. Percent signs are doubled everywhere, since systemd
  // reads a single one as the start of a specifier. Inside quotes, a quote or backslash gets a
  // backslash in front and the line break becomes \x0a. The log path is unquoted and keeps its
  // blank as it is.
  use_anna();
  set("XDG_STATE_HOME", "/var/100%/st ate");
  set("BV_PORT", "8791");
  set("BV_DB", "/data/\"Kunde\" 50%\\a\nb/collector.db");
  auto text = service::unit_text("/opt/Bus vane 100%/bv-collector");
  ASSERT_TRUE(text) << text.error().chain();
  // Each entry begins and ends with a line break, so it matches whole lines only. The second entry
  // spans several lines and thereby also fixes their order: BV_DB directly after BV_PORT, then the
  // two log lines.
  for (const char* line : {
           "\nExecStart=\"/opt/Bus vane 100%%/bv-collector\"\n",
           "\nEnvironment=\"XPC_SERVICE_NAME=de.busvane.collector\"\n"
           "Environment=\"BV_PORT=8791\"\n"
           "Environment=\"BV_DB=/data/\\\"Kunde\\\" 50%%\\\\a\\x0ab/collector.db\"\n"
           "StandardOutput=append:/var/100%%/st ate/Busvane/collector.log\n"
           "StandardError=append:/var/100%%/st ate/Busvane/collector.log\n",
       }) {
    EXPECT_NE(text->find(line), std::string::npos) << "missing:\n" << line << "in:\n" << *text;
  }
}

TEST_F(ServiceUnit, EmptyDatabaseVariableCountsAsUnset) {
  use_anna();
  set("BV_DB", "");
  auto text = service::unit_text("/usr/bin/bv-collector");
  ASSERT_TRUE(text);
  // An empty value must leave out the whole line; an Environment entry with nothing after BV_DB=
  // would fail here as well.
  EXPECT_EQ(text->find("BV_DB"), std::string::npos);
}

TEST_F(ServiceUnit, RelativeProgramIsWrittenAbsolute) {
  use_anna();
  auto text = service::unit_text("bin/../bin/bv-collector");
  ASSERT_TRUE(text);
  // The path is made absolute against the current folder and its ".." is resolved:
  // bin/../bin/bv-collector becomes bin/bv-collector below that folder.
  std::string want = "ExecStart=\"" + (fs::current_path() / "bin/bv-collector").string() + "\"\n";
  EXPECT_NE(text->find(want), std::string::npos) << *text;
}

// systemd cannot run an executable whose name holds quotes, backslashes or control characters.
TEST_F(ServiceUnit, ProgramPathsSystemdCannotRunAreRefusedBeforeWriting) {
  // Besides the characters named above, an apostrophe and the byte 0xff, which is not valid UTF-8,
  // are refused as well.
  for (const std::string& bad : std::vector<std::string>{"/opt/a\"b/bv-collector", "/opt/a\\b/bv-collector", "/opt/a'b/bv-collector",
                          "/opt/a\nb/bv-collector", std::string("/opt/a\xff/bv-collector")}) {
    SCOPED_TRACE(bad);
    auto text = service::unit_text(bad);
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().message.find("systemd-Unit"), std::string::npos);
    // Installing has to refuse the same paths as building the text, and before it writes anything,
    // so no unit file may exist afterwards.
    EXPECT_FALSE(service::install_exe(bad));
    EXPECT_FALSE(fs::exists(service::unit_path()));
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(ServiceUnit, SystemdAcceptsTheUnit) {
  set("BV_PORT", "8791");
  set("BV_DB", (root / "Daten \"neu\" 50%\\x" / "collector.db").string());
  // These characters are awkward but allowed in a program path: blank, percent, dollar, ampersand
  // and a non-ASCII letter. The database path above adds quotes and a backslash, which only the
  // program path may not hold.
  fs::path program = root / "Bus vane 100% $HOME & ä" / "bv-collector";
  // systemd's checker complains about a program that is missing or not executable, so a real
  // script has to stand at this path.
  write_script(program, "exit 0");
  set("BV_SERVICE_DRYRUN", "1");
  ASSERT_TRUE(service::install_exe(program));
  expect_systemd_accepts(service::unit_path());
  // Reading the installed unit back has to undo the escaping and give the path exactly as it was
  // passed in.
  EXPECT_EQ(service::status().program, program.string());
}

TEST_F(ServiceUnit, QuoteAndFirstWordRoundTrip) {
  for (const std::string& v : std::vector<std::string>{"plain", "with space", "100%", "\"quoted\"", "back\\slash", "tab\tnew\nline",
                        "$HOME", "ümlaut", ""}) {
    SCOPED_TRACE(v);
    // The added argument shows that reading stops at the closing quote, not at the end of the
    // text. For "with space" the blank inside the quotes must not end the word, and the empty
    // value must come back as an empty word.
    EXPECT_EQ(service::unit_first_word(service::unit_quote(v) + " --arg"), v);
  }
}

struct StatusCase {
  const char* name;
  // nullopt stands for a missing unit file, which differs from a file without a usable program.
  std::optional<std::string> unit;
  bool installed;
  std::optional<std::string> program;
};

// A unit that is there counts as installed even if no program can be read from it; only its
// absence gives false. In the escapes case %% turns into % and \x21 into an exclamation mark,
// while %h is not resolved and leaves the program empty.
TEST_F(ServiceUnit, StatusReadsInstalledAndProgram) {
  const StatusCase cases[] = {
      {"no unit file", std::nullopt, false, std::nullopt},
      {"quoted", "[Service]\nExecStart=\"/opt/bv/bv-collector\"\n", true, "/opt/bv/bv-collector"},
      {"escapes and percent", "[Service]\nExecStart=\"/opt/a 100%%/b\\x21\" --x\n", true, "/opt/a 100%/b!"},
      {"blanks around =", "[Service]\n  ExecStart = /usr/bin/bv --autostart\n", true, "/usr/bin/bv"},
      {"plain", "[Service]\nExecStart=/usr/bin/bv --autostart\n", true, "/usr/bin/bv"},
      {"prefix", "[Service]\nExecStart=-/usr/bin/bv\n", true, "/usr/bin/bv"},
      {"first of two", "[Service]\nExecStart=/a\nExecStart=/b\n", true, "/a"},
      {"not in [Service]", "[Unit]\nExecStart=/a\n[Service]\nType=simple\n", true, std::nullopt},
      {"no ExecStart", "[Service]\nRestart=always\n", true, std::nullopt},
      {"unbalanced quote", "[Service]\nExecStart=\"/opt/bv\n", true, std::nullopt},
      {"unknown specifier", "[Service]\nExecStart=%h/bv\n", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = service::status_of(c.unit);
    EXPECT_TRUE(s.supported);
    EXPECT_FALSE(s.translocated);
    EXPECT_EQ(s.installed, c.installed);
    EXPECT_EQ(s.program, c.program);
  }
}

TEST_F(ServiceUnit, StatusReadsTheUnitFile) {
  EXPECT_FALSE(service::status().installed);
  write_file(service::unit_path(), "[Service]\nExecStart=\"/x\"\n");
  EXPECT_EQ(service::status().program, "/x");
  write_file(service::unit_path(), "[Service]\nExecStart=\"/x\xff\"\n");  // not text
  EXPECT_FALSE(service::status().installed);
  // The file has to go first, since create_directories fails where a regular file already has that
  // name.
  fs::remove(service::unit_path());
  fs::create_directories(service::unit_path());  // not a file
  EXPECT_FALSE(service::status().installed);
}

// The label is the one the unit text sets through its Environment line, which is how a process
// started by the unit knows itself. The comparison is exact: de.busvane.collector2 shares the
// beginning and still counts as no.
TEST_F(ServiceUnit, RunningAsServiceOnlyUnderTheExactLabel) {
  EXPECT_FALSE(service::status().running_as_service);
  for (auto [value, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"de.busvane.collector", true},
           {"de.busvane.collector2", false},
           {"com.apple.Terminal", false},
           {"", false}}) {
    SCOPED_TRACE(value);
    set("XPC_SERVICE_NAME", value);
    EXPECT_EQ(service::status().running_as_service, want);
  }
}

TEST_F(ServiceUnit, JsonHasAllMembersInKeyOrder) {
  service::ServiceStatus s;
  // The literal comparison fixes the key order and shows that an absent program is written as
  // null, not left out.
  EXPECT_EQ(service::to_json(s).dump(),
            R"({"installed":false,"program":null,"running_as_service":false,"supported":true,"translocated":false})");
  s.installed = s.running_as_service = true;
  s.program = "/opt/bv";
  EXPECT_EQ(service::to_json(s).dump(),
            R"({"installed":true,"program":"/opt/bv","running_as_service":true,"supported":true,"translocated":false})");
}

}  // namespace
