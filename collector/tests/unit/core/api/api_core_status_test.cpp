// The status document: members, their types and order, and the fall-backs of every read.
#include <gtest/gtest.h>

#include "base/version.hpp"
#include "core/api/api_core.hpp"
#include "core/api/api_core_test_env.hpp"
#include "store/store_test_util.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Going through the dumped text also checks what is really sent; ordered_json keeps the members in
// their order of arrival, where plain json would sort them and hide a wrong order.
struct Status : core_test::CoreEnv {
  // The document as the client reads it: the written text, members in the order they arrive.
  ordered_json answer(const App& a) { return ordered_json::parse(http::dump(api_core::status_document(a))); }
};

std::vector<std::string> keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST_F(Status, GoldenDocument) {
  auto plant_db = (root / "anlagen" / "a1" / "collector.db").string();
  {
    // The inner scope lets go of the database handle before the document is read.
    auto db = store::open(plant_db);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(store::set_meta(*db, "iface", R"({"host":"10.1.2.3","port":3671,"mode":"tunnel","key":"geheim-0123"})").ok());
    ASSERT_TRUE(store::set_meta(*db, "send_enabled", "1").ok());
    ASSERT_TRUE(store::insert(*db, 1'700'000'000'000'000, testutil::telegram()).ok());
    // The events are one second apart, e0 the oldest and e24 the newest. The document carries 20
    // of the 25, so e24 comes first, e5 last, and e0 to e4 drop out.
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(store::event_at(*db, 1'000'000 * (i + 1), "info", "e" + std::to_string(i)).ok());
  }
  // The language goes into the main database, while the interface and the send flag went into the
  // plant's own, so the document has to read both.
  meta(main_db, "lang", "fr");
  set("BV_PLATFORM", "ios");
  // This flag belongs to the process, not to the App; the fixture's TearDown puts it back for the
  // next test.
  flags::LOCK_LOCAL = true;
  App a = app("a1", plant_db);
  // Differs from the fixture's 8780, so the LAN addresses below prove that the App's own port is
  // used.
  a.port = 8791;
  tunnel::set(*a.status, [](tunnel::ConnStatus& s) {
    s.state = "connected";
    s.host = "10.1.2.3";
    s.received = 7;
  });
  a.pending->path = "/home/u/Downloads/Anlage Süd.bva";

  auto doc = answer(a);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{
                           "accessPw", "accessPwFixed", "collector", "connection", "db", "dbPath", "events",
                           "headless", "iface", "lan", "lang", "lockLocal", "pendingFile", "plant", "platform",
                           "sendEnabled", "serverMode", "service", "standalone", "version"}));

  EXPECT_EQ(doc["accessPw"], false);
  EXPECT_EQ(doc["accessPwFixed"], false);
  EXPECT_EQ(doc["collector"], true);
  EXPECT_EQ(keys(doc["connection"]),
            (std::vector<std::string>{"attempts", "channel", "host", "last_rx_ms", "layer", "message", "mode",
                                      "port", "received", "since_ms", "state", "tunnel_pa"}));
  EXPECT_EQ(doc["connection"]["state"], "connected");
  EXPECT_EQ(doc["connection"]["received"], 7);
  EXPECT_EQ(keys(doc["db"]), (std::vector<std::string>{"count", "first_ms", "last_ms", "max_id", "size_bytes"}));
  EXPECT_EQ(doc["db"]["count"], 1);
  // Stored as 1'700'000'000'000'000 microseconds and reported in milliseconds, hence three zeros
  // fewer.
  EXPECT_EQ(doc["db"]["first_ms"], 1'700'000'000'000.0);
  EXPECT_GT(doc["db"]["size_bytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(doc["dbPath"], plant_db);
  ASSERT_TRUE(doc["events"].is_array());
  // Ends the test here if the count is wrong, since the checks below index up to 19.
  ASSERT_EQ(doc["events"].size(), 20u);
  EXPECT_EQ(keys(doc["events"][0]), (std::vector<std::string>{"kind", "t", "text"}));
  EXPECT_EQ(doc["events"][0]["text"], "e24");  // newest first
  EXPECT_EQ(doc["events"][19]["text"], "e5");
  EXPECT_EQ(doc["headless"], false);
  // The stored key of a customer collector never leaves the collector.
  EXPECT_EQ(doc["iface"].dump(), R"({"host":"10.1.2.3","mode":"tunnel","port":3671})");
  // Searches the whole text, so the key cannot slip out through another member either.
  EXPECT_EQ(http::dump(api_core::status_document(a)).find("geheim"), std::string::npos);
  ASSERT_TRUE(doc["lan"].is_array());
  // A machine without a network address may give an empty list, which passes.
  for (auto& u : doc["lan"]) EXPECT_TRUE(u.get<std::string>().ends_with(":8791/")) << u;
  EXPECT_EQ(doc["lang"], "fr");
  EXPECT_EQ(doc["lockLocal"], true);
  EXPECT_EQ(doc["pendingFile"], "Anlage Süd.bva");
  EXPECT_EQ(doc["plant"], "a1");
  EXPECT_EQ(doc["platform"], "ios");
  EXPECT_EQ(doc["sendEnabled"], true);
  EXPECT_EQ(doc["serverMode"], false);
  EXPECT_EQ(keys(doc["service"]),
            (std::vector<std::string>{"installed", "program", "running_as_service", "supported", "translocated"}));
  EXPECT_EQ(doc["service"]["installed"], false);
  EXPECT_TRUE(doc["service"]["program"].is_null());
  EXPECT_TRUE(doc["standalone"].is_boolean());
  EXPECT_EQ(doc["version"], version::kVersion);
}

TEST_F(Status, MissingDatabaseGivesTheDefaults) {
  // Neither the folder nor the file exists, so the reads have to fall back without opening
  // anything for writing.
  App a = app("gone", (root / "nowhere" / "collector.db").string());
  auto doc = answer(a);
  EXPECT_EQ(doc["db"].dump(), R"({"count":0,"first_ms":null,"last_ms":null,"max_id":0,"size_bytes":0})");
  EXPECT_EQ(doc["events"], json::array());
  EXPECT_TRUE(doc["iface"].is_null());
  EXPECT_EQ(doc["sendEnabled"], false);
  EXPECT_TRUE(doc["pendingFile"].is_null());
  EXPECT_FALSE(std::filesystem::exists(root / "nowhere"));  // reading creates nothing
}

TEST_F(Status, ALastingStorageFailureReplacesTheConnectionMessageUntilItClears) {
  App a = app();
  tunnel::set(*a.status, [](tunnel::ConnStatus& s) {
    s.state = "retrying";
    s.message = "Netz nicht erreichbar";
  });
  a.health = std::make_shared<writer::Health>();
  // The same App goes through all three rows. The last one shows that the storage failure merely
  // covers the connection's message: once it clears, the old text is back without a new status
  // being set.
  struct Case {
    std::optional<std::string> failure;
    std::string message;
  } cases[] = {
      {std::nullopt, "Netz nicht erreichbar"},
      {"database or disk is full", "Speichern fehlgeschlagen: database or disk is full"},
      {std::nullopt, "Netz nicht erreichbar"},
  };
  for (const auto& c : cases) {
    a.health->set_failure(c.failure);
    auto conn = answer(a)["connection"];
    EXPECT_EQ(conn["message"], c.message);
    EXPECT_EQ(conn["state"], "retrying");  // the connection itself is what it is
  }
}

TEST_F(Status, StoredInterfaceForms) {
  // Text that is no JSON shows as null, while valid JSON of another type passes unchanged. In an
  // object the key member is dropped even when it is null, the rest is sorted by name, and unknown
  // members such as zz stay.
  struct Case {
    std::optional<std::string> stored;
    std::string shown;
  } cases[] = {
      {std::nullopt, "null"},
      {"{not json", "null"},
      {"[1,2]", "[1,2]"},
      {"\"text\"", "\"text\""},
      {R"({"key":null,"host":"h"})", R"({"host":"h"})"},
      {R"({"port":1,"zz":true,"host":"h","mode":"busmon"})", R"({"host":"h","mode":"busmon","port":1,"zz":true})"},
  };
  for (const auto& c : cases) {
    auto db = (root / ("p" + std::to_string(&c - cases)) / "collector.db").string();
    // Creates the database even for the row that stores nothing, so that row tests a missing entry
    // and not a missing file.
    ASSERT_TRUE(store::open(db).ok());
    if (c.stored) meta(db, "iface", *c.stored);
    EXPECT_EQ(answer(app("p", db))["iface"].dump(), c.shown) << c.stored.value_or("(none)");
  }
}

TEST_F(Status, EnvironmentAndFlags) {
  // Unset and empty differ for the platform: unset gives "linux", empty stays empty. An empty
  // password counts as none. Server mode makes the document headless even with BV_HEADLESS unset,
  // as the last row shows.
  struct Case {
    const char* platform;  // nullptr: unset
    const char* password;
    const char* headless;
    bool server_mode;
    std::string want_platform;
    bool want_fixed;
    bool want_headless;
  } cases[] = {
      {nullptr, nullptr, nullptr, false, "linux", false, false},
      {"ios", "", "0", false, "ios", false, false},
      {"", "pw", "1", false, "", true, true},
      {"android", nullptr, nullptr, true, "android", false, true},
  };
  // Sets or clears all three variables and the flag, so nothing is left over from the row before.
  for (const auto& c : cases) {
    c.platform ? set("BV_PLATFORM", c.platform) : unset("BV_PLATFORM");
    c.password ? set("BV_PASSWORD", c.password) : unset("BV_PASSWORD");
    c.headless ? set("BV_HEADLESS", c.headless) : unset("BV_HEADLESS");
    flags::SERVER_MODE = c.server_mode;
    auto doc = answer(app());
    EXPECT_EQ(doc["platform"], c.want_platform);
    EXPECT_EQ(doc["accessPwFixed"], c.want_fixed);
    EXPECT_EQ(doc["accessPw"], c.want_fixed);
    EXPECT_EQ(doc["headless"], c.want_headless);
    EXPECT_EQ(doc["serverMode"], c.server_mode);
  }
}

TEST(StatusFileName, LastComponent) {
  // A trailing slash or "/." is skipped, so "/a/b/." gives "b", but a path ending in ".." has no
  // name. The byte \xff is not valid UTF-8 and becomes the replacement character, since the name
  // goes into a JSON text.
  struct Case {
    std::string path;
    std::optional<std::string> name;
  } cases[] = {
      {"/a/b/export.bva", "export.bva"}, {"export.bva", "export.bva"}, {"/a/b/", "b"},
      {"/a/b/.", "b"},                   {"/a/..", std::nullopt},      {"/", std::nullopt},
      {"", std::nullopt},                {"/a/\xff.csv", "\xEF\xBF\xBD.csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_core::file_name(c.path), c.name) << c.path;
}

}  // namespace
