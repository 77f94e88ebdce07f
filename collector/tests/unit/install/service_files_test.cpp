// The standalone copy: recognising it, replacing executables, installing and removing it, versions,
// adopting a newer source at start-up and restarting in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "install/service.hpp"
#include "install/service_test_env.hpp"

using namespace service_test;

namespace {

// Tests the file side of the service module on real files below the temporary root that ServiceEnv
// sets up, so that standalone_exe, source_file and unit_path point into it. The cases follow the
// life of the standalone copy: it is recognised by path, replaced with one previous version kept,
// installed with a note of its source, updated from that source at start-up, and restarted in
// place. Most installation tests use the dry run, so no systemctl call is made. The failure tests
// put an obstacle in the way and check that the files already there stay as they were.
class ServiceFiles : public ServiceEnv {
 protected:
  fs::path app() const { return root / "app"; }
};

// ---- Recognising the standalone copy -------------------------------------------------------------

struct LinkCase {
  const char* name;
  // The first argument is the case's own folder, not the fixture's root, so files of different
  // cases cannot collide.
  std::function<fs::path(const fs::path& root, const fs::path& copy)> running;  // prepares, returns the exe
  bool standalone;
};

TEST_F(ServiceFiles, IsStandaloneFollowsLinks) {
  const fs::path copy = service::standalone_exe();
  // Both paths are resolved before they are compared, so a link on either side counts. Equal
  // content or a shared inode does not: a hard link names the same file and is still another path.
  const LinkCase cases[] = {
      {"the copy itself", [](auto&, auto& c) { return c; }, true},
      {"a link to the copy",
       [](auto& r, auto& c) {
         fs::create_symlink(c, r / "link");
         return r / "link";
       },
       true},
      {"a path through ..", [](auto&, auto& c) { return c.parent_path() / ".." / c.parent_path().filename() / c.filename(); },
       true},
      {"the copy is a link to the running file",
       [](auto& r, auto& c) {
         write_file(r / "real", "x");
         // The copy has to go first, as create_symlink fails when the path already exists.
         fs::remove(c);
         fs::create_symlink(r / "real", c);
         return r / "real";
       },
       true},
      {"a file with the same content",
       [](auto& r, auto&) {
         write_file(r / "twin", "copy");
         return r / "twin";
       },
       false},
      {"a hard link (another path, not a link)",
       [](auto& r, auto& c) {
         fs::create_hard_link(c, r / "hard");
         return r / "hard";
       },
       false},
      {"no copy installed",
       [](auto&, auto& c) {
         fs::remove(c);
         return c;
       },
       false},
      {"running path unknown", [](auto&, auto&) { return fs::path(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = root / c.name;
    fs::create_directories(dir);
    // Written anew for each case, since some cases delete the copy or turn it into a link.
    write_file(copy, "copy");
    EXPECT_EQ(service::is_standalone(c.running(dir, copy)), c.standalone);
    // Removes a link itself, not the file it points to. Without this the next write_file would
    // write through the link into the previous case's folder.
    fs::remove(copy);
  }
}

TEST_F(ServiceFiles, ThisTestProgramIsNoStandaloneCopy) {
  // An empty path also counts as no copy, so the next check says something only if the path is
  // known.
  EXPECT_FALSE(service::current_exe().empty());
  EXPECT_FALSE(service::is_standalone());
}

// ---- Replacing an executable ---------------------------------------------------------------------

TEST_F(ServiceFiles, ReplaceKeepsOnePreviousVersion) {
  const fs::path target = root / "dir" / "bv-collector";
  const fs::path old = root / "dir" / "bv-collector.old";
  fs::create_directories(target.parent_path());
  // The first round has no target to keep. The second moves v1 to ".old"; the third drops v1,
  // moves v2 there and leaves v3 as the target.
  for (std::string v : {"v1", "v2", "v3"}) {
    SCOPED_TRACE(v);
    // Mode 0600 on purpose: the target must come out as 0755 whatever the source's mode is.
    write_file(root / "src", v, fs::perms(0600));
    ASSERT_TRUE(service::replace_file(root / "src", target));
    EXPECT_EQ(read_file(target), v);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
    // The new program is first written under this name, which must be gone once it has taken the
    // target's place.
    EXPECT_FALSE(fs::exists(root / "dir" / "bv-collector.new"));
  }
  EXPECT_EQ(read_file(old), "v2");  // the first ".old" was dropped before the second move
}

TEST_F(ServiceFiles, ReplaceFailuresLeaveTheTarget) {
  const fs::path target = root / "bv-collector";
  write_file(target, "current");
  write_file(root / "src", "next");

  auto missing = service::replace_file(root / "nope", target);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().chain().find("No such file"), std::string::npos) << missing.error().chain();

  // A folder with something in it can neither be opened for writing nor removed like a file, so
  // writing the new program fails before the target is touched.
  fs::create_directories(root / "bv-collector.new" / "in-the-way");
  auto blocked = service::replace_file(root / "src", target);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().chain().find("bv-collector.new"), std::string::npos);
  // Covers both failures, as the target was written only once, before the first.
  EXPECT_EQ(read_file(target), "current");
}

// ---- Installing and removing the standalone copy (no service manager: dry run) --------------------

TEST_F(ServiceFiles, InstallStandaloneCopiesNotesSourceAndWritesUnit) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // created in app/
    const char* running;
    const char* source;  // expected in source.txt
  };
  // A bv-collector beside the running program is preferred as the source. Only without one is the
  // running program itself copied, whatever its name.
  const Case cases[] = {
      {"collector itself", {"bv-collector"}, "bv-collector", "bv-collector"},
      {"sibling of another program", {"busvane", "bv-collector"}, "busvane", "bv-collector"},
      {"other program without sibling", {"busvane"}, "busvane", "busvane"},
  };
  set("BV_SERVICE_DRYRUN", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the bv-collector of the case before would still be found as a sibling in the third
    // case.
    fs::remove_all(app());
    // The content names the file, so the copy shows which program was taken.
    for (const char* f : c.files) write_file(app() / f, std::string("program ") + f, fs::perms(0700));

    ASSERT_TRUE(service::install_standalone(app() / c.running));
    EXPECT_EQ(read_file(service::standalone_exe()), std::string("program ") + c.source);
    EXPECT_EQ(read_file(service::source_file()), (app() / c.source).string());  // no line end
    // The service runs the copy, not the program in app/ that started the installation.
    EXPECT_EQ(service::status().program, service::standalone_exe().string());
  }
  // The dry run writes files but makes no systemctl call.
  EXPECT_TRUE(calls().empty());
}

TEST_F(ServiceFiles, InstallStandaloneFromTheCopyOnlyRewritesTheUnit) {
  set("BV_SERVICE_DRYRUN", "1");
  write_file(service::standalone_exe(), "copy", fs::perms(0755));
  write_file(service::source_file(), "/opt/original");
  // Started from the copy, the installation must neither replace it with itself nor note it as its
  // own source. Such a note would leave later start-ups no other program to take a newer version
  // from.
  ASSERT_TRUE(service::install_standalone(service::standalone_exe()));
  EXPECT_EQ(read_file(service::standalone_exe()), "copy");
  EXPECT_EQ(read_file(service::source_file()), "/opt/original");
  // A replacement would have moved the previous copy here.
  EXPECT_FALSE(fs::exists(service::standalone_dir() / "bv-collector.old"));
  EXPECT_TRUE(service::status().installed);
}

TEST_F(ServiceFiles, InstallStandaloneFailsWithoutSource) {
  set("BV_SERVICE_DRYRUN", "1");
  // Nothing was created in app/, so the path leads nowhere; the next call has no path at all.
  EXPECT_FALSE(service::install_standalone(app() / "bv-collector"));
  EXPECT_FALSE(service::install_standalone(fs::path()));
  // The failure has to come before the unit is written, or the service would point to a program
  // that is not there.
  EXPECT_FALSE(service::status().installed);
}

TEST_F(ServiceFiles, UninstallStandaloneRemovesUnitAndFolder) {
  set("BV_SERVICE_DRYRUN", "1");
  write_file(app() / "bv-collector", "p", fs::perms(0755));
  ASSERT_TRUE(service::install_standalone(app() / "bv-collector"));
  ASSERT_TRUE(service::uninstall_standalone());
  EXPECT_FALSE(fs::exists(service::unit_path()));
  EXPECT_FALSE(fs::exists(service::standalone_dir()));
  // Only the copy is removed; the program it came from stays.
  EXPECT_TRUE(fs::exists(app() / "bv-collector"));
}

TEST_F(ServiceFiles, UninstallStandaloneKeepsFolderWhenUninstallFails) {
  // The unit only has to exist: without one the uninstall would skip the disable call that is
  // meant to fail here.
  write_file(service::unit_path(), "[Service]\nExecStart=/x\n");
  write_file(service::standalone_exe(), "copy");
  set("BV_SYSTEMCTL_FAIL", "disable");
  auto st = service::uninstall_standalone();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().chain().find("systemctl --user disable de.busvane.collector.service fehlgeschlagen"),
            std::string::npos)
      << st.error().chain();
  // The folder goes only after a successful uninstall, so the unit that is still in place keeps
  // its program.
  EXPECT_TRUE(fs::exists(service::standalone_exe()));
  EXPECT_TRUE(fs::exists(service::unit_path()));
}

// ---- Versions ------------------------------------------------------------------------------------

TEST(ServiceVersion, ParsesPiecesAsNumbers) {
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(service::parse_ver("0.1.44"), (V{0, 1, 44}));
  // Spaces around a piece and one leading plus are accepted.
  EXPECT_EQ(service::parse_ver(" 1 . +2 .3\n"), (V{1, 2, 3}));
  // A piece counts only if all of it is a number: "45-beta" gives 0, not 45.
  EXPECT_EQ(service::parse_ver("0.1.45-beta"), (V{0, 1, 0}));
  EXPECT_EQ(service::parse_ver("dev"), (V{0}));
  // Even empty text has one piece, so the result is never an empty list here.
  EXPECT_EQ(service::parse_ver(""), (V{0}));
  EXPECT_EQ(service::parse_ver("1..2"), (V{1, 0, 2}));
  // 4294967295 is the largest value that fits. One more gives 0 rather than wrapping or stopping
  // at the limit, and a minus sign is no number.
  EXPECT_EQ(service::parse_ver("4294967295.4294967296.-1"), (V{4294967295u, 0, 0}));
  EXPECT_EQ(service::parse_ver("+.++1"), (V{0, 0}));
}

TEST(ServiceVersion, ComparesFromTheLeftLongerWinsOverItsPrefix) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering want;
  };
  // Pieces are compared as parsed, so "0.1.45-beta" is 0.1.0 and lies below 0.1.44. "dev" is a
  // single 0, a shorter prefix of 0.1.44, and so is less too.
  const Case cases[] = {
      {"0.1.44", "0.1.44", std::strong_ordering::equal},
      {"0.1.44.1", "0.1.44", std::strong_ordering::greater},
      {"1.0.0", "1.0", std::strong_ordering::greater},
      {"1.0", "1.0.0", std::strong_ordering::less},
      {"0.2", "0.1.44", std::strong_ordering::greater},
      {"0.1.100", "0.1.44", std::strong_ordering::greater},  // numbers, not text
      {"0.10", "0.9.9", std::strong_ordering::greater},
      {"dev", "0.1.44", std::strong_ordering::less},
      {"0.1.45-beta", "0.1.44", std::strong_ordering::less},
      {"1.0.x", "1.0", std::strong_ordering::greater},  // a bad piece still counts as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(service::compare_ver(c.a, c.b), c.want);
  }
}

// ---- Adopting a newer source at start-up ---------------------------------------------------------

class ServiceAdopt : public ServiceFiles {
 protected:
  // The space in the folder name shows that the path is used whole and not split into words.
  fs::path source() const { return root / "src dir" / "bv-collector"; }

  void SetUp() override {
    // Comes first, as it sets the root and the variables that the service paths below depend on.
    ServiceFiles::SetUp();
    write_file(service::standalone_exe(), "installed copy", fs::perms(0755));
    // The blanks and the line end around the path must be trimmed when the note is read.
    write_file(service::source_file(), "  " + source().string() + " \n");
  }

  // The source is a script answering --version like the collector does.
  void source_says(const std::string& version, int status = 0) {
    // Any other first argument ends with 9, so the version is only given to a caller that asks
    // with --version. The single quotes keep the blanks of a version such as " 1.0 ".
    write_script(source(), "[ \"$1\" = --version ] || exit 9\nprintf '%s\\n' '" + version + "'\nexit " +
                               std::to_string(status));
  }

  service::Adoption adopt(const fs::path& running) {
    ::testing::internal::CaptureStderr();
    // The running version is 0.1.44 in each test, so a source is newer only if it compares above
    // that.
    auto a = service::adopt_source("0.1.44", running);
    stderr_ = ::testing::internal::GetCapturedStderr();
    return a;
  }

  std::string stderr_;
};

TEST_F(ServiceAdopt, NewerSourceReplacesTheCopy) {
  for (const char* v : {"0.1.44.1", "0.2", " 1.0 "}) {
    SCOPED_TRACE(v);
    // The round before has replaced the copy, so it is put back; otherwise ".old" would hold the
    // previous script.
    write_file(service::standalone_exe(), "installed copy", fs::perms(0755));
    source_says(v);
    auto a = adopt(service::standalone_exe());
    EXPECT_EQ(a.kind, service::Adoption::Kind::replaced);
    EXPECT_EQ(read_file(service::standalone_exe()), read_file(source()));
    EXPECT_EQ(read_file(service::standalone_dir() / "bv-collector.old"), "installed copy");
    std::string shown(v);
    // Trims the expected version: " 1.0 " is reported as "1.0", both in the result and in the
    // message.
    shown.erase(0, shown.find_first_not_of(' '));
    shown.erase(shown.find_last_not_of(' ') + 1);
    EXPECT_EQ(a.version, shown);
    EXPECT_EQ(stderr_, "Aktualisiert auf " + shown + " – Neustart\n");
  }
}

TEST_F(ServiceAdopt, NothingHappensOtherwise) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool running_is_copy;
  };
  // An answer counts only with exit status 0, so 9.9 from a failing script is ignored. A source
  // that is missing, is a folder or cannot be executed is passed over without a message, as the
  // service must still start.
  const Case cases[] = {
      {"same version", [&] { source_says("0.1.44"); }, true},
      {"older version", [&] { source_says("0.1.9"); }, true},
      {"no version number", [&] { source_says("dev"); }, true},
      {"source fails", [&] { source_says("9.9", 1); }, true},
      {"source cannot run", [&] { write_file(source(), "9.9", fs::perms(0644)); }, true},
      {"source missing", [] {}, true},
      {"source is a folder", [&] { fs::create_directories(source()); }, true},
      {"no source.txt",
       [&] {
         source_says("9.9");
         fs::remove(service::source_file());
       },
       true},
      {"not the standalone copy", [&] { source_says("9.9"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a source and with an intact note, since earlier cases leave
    // scripts, folders or no note behind.
    fs::remove_all(source().parent_path());
    write_file(service::source_file(), source().string());
    c.prepare();
    auto a = adopt(c.running_is_copy ? service::standalone_exe() : app() / "bv-collector");
    EXPECT_EQ(a.kind, service::Adoption::Kind::nothing);
    // The copy is written only in SetUp, so a wrong replacement in one case would show in the
    // later ones too.
    EXPECT_EQ(read_file(service::standalone_exe()), "installed copy");
    EXPECT_EQ(stderr_, "");
  }
}

TEST_F(ServiceAdopt, FailedCopyIsReportedAndTheCopyStays) {
  source_says("0.2");
  // The same obstacle as in ReplaceFailuresLeaveTheTarget: the newer program is found but cannot
  // be written.
  fs::create_directories(service::standalone_dir() / "bv-collector.new" / "in-the-way");
  auto a = adopt(service::standalone_exe());
  EXPECT_EQ(a.kind, service::Adoption::Kind::failed);
  EXPECT_EQ(read_file(service::standalone_exe()), "installed copy");
  // Only the start is compared; the system's reason follows it.
  EXPECT_TRUE(stderr_.starts_with("Aktualisierung aus " + source().string() + " fehlgeschlagen: ")) << stderr_;
}

// ---- Restarting in place -------------------------------------------------------------------------

// The new program runs in this very process (same id) with this process's arguments and no other
// descriptors than the standard ones.
TEST_F(ServiceFiles, RestartSelfExecsWithTheSameArguments) {
  const fs::path seen = root / "seen";
  const fs::path before = root / "before";
  // Writes its process id, then each argument on a line, then "leaked" if descriptor 42 is still
  // open. The exit code 7 tells this script from a restart that returned, which ends with 1.
  write_script(root / "next", "{ printf '%s\\n' \"$$\" \"$@\"; [ -e /proc/$$/fd/42 ] && echo leaked; } > '" +
                                  seen.string() + "'\nexit 7");
  // Runs in a child process, because a successful restart replaces the whole program and would end
  // the test run.
  EXPECT_EXIT(
      {
        std::string cmdline = read_file("/proc/self/cmdline");
        std::string lines = std::to_string(::getpid()) + "\n";
        for (size_t i = cmdline.find('\0'); i != std::string::npos && i + 1 < cmdline.size();) {
          // Arguments in cmdline end with a zero byte. The search starts at the first one, which
          // skips the program name: from "t", "-a" only "-a" is taken, and the loop stops at the
          // last zero byte.
          size_t end = cmdline.find('\0', i + 1);
          lines += cmdline.substr(i + 1, end - i - 1) + "\n";
          i = end;
        }
        write_file(before, lines);
        ::dup2(1, 42);  // without close-on-exec
        (void)service::restart_self(root / "next");
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(7), "");
  ASSERT_TRUE(fs::exists(seen));
  // Equal text means the same process id, the same arguments and no "leaked" line.
  EXPECT_EQ(read_file(seen), read_file(before));
}

TEST_F(ServiceFiles, RestartSelfFailureIsReported) {
  ::testing::internal::CaptureStderr();
  // Can run in the test process itself: when the new program cannot be started, the call returns.
  auto st = service::restart_self(root / "missing");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(err, "Neustart fehlgeschlagen: No such file or directory\n");
  EXPECT_EQ(st.error().chain(), "Neustart fehlgeschlagen: No such file or directory");
}

}  // namespace
