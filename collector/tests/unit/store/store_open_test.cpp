// Opening plant databases: schema, pragmas, folder creation, read-only opens, default path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/paths.hpp"
#include "store/store.hpp"
#include "store/store_test_util.hpp"

using testutil::scalar;

TEST(StoreOpen, CreatesFolderChainSchemaAndPragmas) {
  testutil::TempDir dir;
  auto path = dir / "a/b/c/collector.db";
  auto db = store::open(path);
  ASSERT_TRUE(db.ok()) << db.error().chain();
  EXPECT_TRUE(std::filesystem::exists(path));

  sqlite3* h = db->raw();
  // The inner query sorts first because group_concat joins the names in the order it receives
  // them.
  EXPECT_EQ(scalar(h, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                      "WHERE type='table' ORDER BY name)"),
            "acks,events,meta,sent,telegrams");
  EXPECT_EQ(scalar(h, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                      "WHERE type='index' AND name LIKE 't_%' ORDER BY name)"),
            "t_dst_ts,t_src_ts,t_ts");
  // Each column reads name:type:notnull:default:pk, so "rep:INTEGER:1:0:0" means NOT NULL, default
  // 0, not part of the key. Without ifnull, a column that has no default would make the whole
  // concatenation NULL and vanish from the list.
  EXPECT_EQ(scalar(h, "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || "
                      "ifnull(dflt_value,'') || ':' || pk, ' ') FROM pragma_table_info('telegrams')"),
            "id:INTEGER:0::1 ts:INTEGER:1::0 kind:INTEGER:1::0 src:INTEGER:1::0 dst:INTEGER:1::0 "
            "grp:INTEGER:1::0 apci:INTEGER:1::0 small:INTEGER:0::0 data:BLOB:0::0 hop:INTEGER:0::0 "
            "rep:INTEGER:1:0:0 raw:BLOB:0::0");
  EXPECT_EQ(scalar(h, "SELECT value FROM meta WHERE key='schema_version'"), "1");
  EXPECT_EQ(scalar(h, "PRAGMA journal_mode"), "wal");
  // This setting and the busy timeout belong to the connection, not to the file, so they have to
  // be asked on the handle that `open` returned.
  EXPECT_EQ(scalar(h, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(scalar(h, "PRAGMA busy_timeout"), "5000");
  // Without AUTOINCREMENT, SQLite starts the ids again at 1 once the table is empty; the row tests
  // rely on that.
  EXPECT_EQ(scalar(h, "SELECT sql FROM sqlite_master WHERE name='telegrams'").find("AUTOINCREMENT"),
            std::string::npos);
}

TEST(StoreOpen, ReopenKeepsRowsAndAddsMissingTables) {
  testutil::TempDir dir;
  auto path = dir / "collector.db";
  {
    // This handle goes out of scope before the second open, which then works from what is in the
    // file.
    auto db = store::open(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(store::insert(*db, 1, testutil::telegram()).ok());
    ASSERT_TRUE(store::set_meta(*db, "schema_version", "7").ok());  // an existing value is never replaced
    ASSERT_TRUE(store::exec(*db, "DROP TABLE acks").ok());
  }
  auto db = store::open(path);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(testutil::count(db->raw(), "telegrams"), 1);
  // Zero also proves that the table exists again: for a missing table `scalar` gives "" and
  // `count` would throw.
  EXPECT_EQ(testutil::count(db->raw(), "acks"), 0);
  EXPECT_EQ(store::get_meta(*db, "schema_version"), "7");
}

TEST(StoreOpen, FailuresReportTheCause) {
  testutil::TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto blocked = store::open(dir / "file/sub/collector.db");  // a file where a folder must go
  ASSERT_FALSE(blocked.ok());
  EXPECT_FALSE(blocked.error().message.empty());

  // The file needs content, since SQLite accepts an empty file as a new, empty database.
  std::ofstream(dir / "junk.db") << std::string(4096, 'j');  // not a database
  auto junk = store::open(dir / "junk.db");
  ASSERT_FALSE(junk.ok());
  EXPECT_NE(junk.error().message.find("not a database"), std::string::npos) << junk.error().message;
}

TEST(StoreOpen, ReadonlyCreatesNothingAndCannotWrite) {
  testutil::TempDir dir;
  auto missing = store::open_readonly(dir / "missing.db");
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));

  // Creates the file with its schema; the temporary handle is gone before the read-only open.
  ASSERT_TRUE(store::open(dir / "collector.db").ok());
  auto ro = store::open_readonly(dir / "collector.db");
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ(scalar(ro->raw(), "PRAGMA busy_timeout"), "5000");
  EXPECT_FALSE(store::insert(*ro, 1, testutil::telegram()).ok());
  EXPECT_FALSE(store::set_meta(*ro, "k", "v").ok());  // reported, callers may ignore it
}

// Environment for one case; restored afterwards.
struct EnvCase {
  // A null pointer means that the variable is unset, while "" means set but empty; the cases use
  // both.
  const char* xdg_data;
  const char* xdg_state;
  const char* home;
  // The folders expected from `data_dir` and `log_dir`.
  std::string data;
  std::string log;
};

TEST(PlatformPaths, FollowXdgRules) {
  // A relative or empty XDG value counts as unset and falls back to the folder under HOME. With
  // HOME empty or unset, the paths start at the current folder, "./".
  const EnvCase cases[] = {
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/Busvane", "/home/u/.local/state/Busvane"},
      {"/x/data", "/x/state", "/home/u", "/x/data/Busvane", "/x/state/Busvane"},
      {"relative", "", "/home/u", "/home/u/.local/share/Busvane", "/home/u/.local/state/Busvane"},
      {nullptr, nullptr, "", "./.local/share/Busvane", "./.local/state/Busvane"},
      {nullptr, nullptr, nullptr, "./.local/share/Busvane", "./.local/state/Busvane"},
  };
  // Copies the text, because the pointer from getenv may not survive a later setenv. An unset
  // variable stays distinct from an empty one.
  auto keep = [](const char* n) -> std::optional<std::string> {
    const char* v = getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  // No value removes the variable, so one that was unset before the test is unset again
  // afterwards.
  auto put = [](const char* n, const std::optional<std::string>& v) {
    v ? setenv(n, v->c_str(), 1) : unsetenv(n);
  };
  // The environment belongs to the whole process and other tests see it too. The loop uses only
  // EXPECT checks, because a failing ASSERT would return before the values are put back.
  auto saved_data = keep("XDG_DATA_HOME"), saved_state = keep("XDG_STATE_HOME"), saved_home = keep("HOME");
  for (const auto& c : cases) {
    put("XDG_DATA_HOME", c.xdg_data ? std::optional<std::string>(c.xdg_data) : std::nullopt);
    put("XDG_STATE_HOME", c.xdg_state ? std::optional<std::string>(c.xdg_state) : std::nullopt);
    put("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
    EXPECT_EQ(platform::data_dir().string(), c.data);
    EXPECT_EQ(platform::log_dir().string(), c.log);
    EXPECT_EQ(store::default_path(), c.data + "/collector.db");
  }
  put("XDG_DATA_HOME", saved_data);
  put("XDG_STATE_HOME", saved_state);
  put("HOME", saved_home);
}
