/*
 * Exercises the life of a plant, from its entry in the list file to the requests that reach it.
 * The list is kept in anlagen.json beside the main database. start_plant opens a plant's database,
 * starts its writer and puts a row into the shared registry, whose mutex guards the rows.
 * stop_conn empties the connection slot of an App, and root_router uses the id after /p/ to find
 * the row whose handler gets the request. The tests work on real files in temporary folders but
 * call the handlers directly, without a socket.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/connect.hpp"
#include "core/plants.hpp"
#include "core/serve/routes.hpp"
#include "store/store.hpp"
#include "store/store_test_util.hpp"

namespace fs = std::filesystem;

namespace {

// Reads in binary mode so that line ends are compared as they were written. A file that can't be
// opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Flattens a list into text such as "main:0 a1:5 ", with a space after the last entry too, so that
// one comparison covers ids, times, order and duplicates.
std::string ids(const std::vector<PlantMeta>& l) {
  std::string s;
  for (const auto& m : l) s += m.id + ":" + std::to_string(m.created) + " ";
  return s;
}

}  // namespace

// The two readers differ only in how they treat a bad file: plant_list falls back to main alone,
// plant_list_strict reports an error. One bad entry spoils the whole file, so [{"id":"a1"},3]
// loses a1 as well. A missing main is put in front, while a present one keeps its place. A missing
// time reads as 0, and 9223372036854775808 is refused because it is one more than a signed 64-bit
// integer holds.
TEST(PlantList, ReadsTheFileStrictlyAndFallsBackToMain) {
  testutil::TempDir dir;
  auto main_db = (dir / "collector.db").string();
  struct Case {
    const char* content;  // nullptr: no file
    const char* expect;
    bool strict_ok;
  } cases[] = {
      {nullptr, "main:0 ", true},
      {"[]", "main:0 ", true},
      {R"([{"id":"main","created":0},{"id":"a1","created":5}])", "main:0 a1:5 ", true},
      {R"([{"id":"a1","created":5},{"id":"main","created":0}])", "a1:5 main:0 ", true},
      {R"([{"id":"a1"}])", "main:0 a1:0 ", true},
      {R"([{"id":"a1","created":5,"name":"x"}])", "main:0 a1:5 ", true},
      {R"([{"id":"a1"},{"id":"a1"}])", "main:0 a1:0 a1:0 ", true},
      {"not json", "main:0 ", false},
      {R"({"id":"a1"})", "main:0 ", false},
      {R"([{"created":5}])", "main:0 ", false},
      {R"([{"id":5}])", "main:0 ", false},
      {R"([{"id":"a1","created":1.5}])", "main:0 ", false},
      {R"([{"id":"a1","created":"5"}])", "main:0 ", false},
      {R"([{"id":"a1","created":9223372036854775808}])", "main:0 ", false},
      {R"([{"id":"a1","id":"a2"}])", "main:0 ", false},
      {R"([{"id":"a1"},3])", "main:0 ", false},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous row, without which a row that expects no file would read old
    // content. Removing a file that does not exist is not an error.
    fs::remove(dir / "anlagen.json");
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // list is read.
    if (c.content) std::ofstream(dir / "anlagen.json") << c.content;
    EXPECT_EQ(ids(plant_list(main_db)), c.expect) << (c.content ? c.content : "(none)");
    EXPECT_EQ(plant_list_strict(main_db).ok(), c.strict_ok) << (c.content ? c.content : "(none)");
  }
}

TEST(PlantList, SavesPrettyPrintedThroughATemporaryFile) {
  testutil::TempDir dir;
  auto main_db = (dir / "collector.db").string();
  EXPECT_EQ(plant_list_text({}), "[]");
  ASSERT_TRUE(plant_list_save(main_db, {{"main", 0}, {"a18c", 1700000000}}).ok());
  EXPECT_EQ(read_file(dir / "anlagen.json"),
            "[\n  {\n    \"id\": \"main\",\n    \"created\": 0\n  },\n  {\n    \"id\": \"a18c\",\n"
            "    \"created\": 1700000000\n  }\n]");
  EXPECT_EQ(ids(plant_list(main_db)), "main:0 a18c:1700000000 ");
  size_t files = 0;
  // Counts everything except the list itself. The database must not appear either: its path only
  // tells plant_list_save which folder to write to.
  for (auto& e : fs::directory_iterator(dir.path)) files += e.path().filename() != "anlagen.json";
  EXPECT_EQ(files, 0u) << "temporary files left behind";
  EXPECT_EQ(plant_dir(main_db, "a18c"), (dir / "anlagen" / "a18c").string());
}

TEST(StartPlant, CreatesTheDatabaseStartsTheWriterAndRegistersOnce) {
  testutil::TempDir dir;
  auto main_db = (dir / "collector.db").string();
  auto registry = std::make_shared<PlantRegistry>();
  auto main_app = start_plant("main", main_db, main_db, std::nullopt, registry, 8780);
  ASSERT_TRUE(main_app.ok()) << main_app.error().chain();
  // Neither the folder of a1 nor its parent exists yet; start_plant has to make both before it can
  // open the database.
  auto db = (fs::path(plant_dir(main_db, "a1")) / "collector.db").string();
  auto first = start_plant("a1", db, main_db, std::nullopt, registry, 8780);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(fs::exists(db));

  // Items sent through the App reach the plant's own database.
  first->tx.send(writer::Incoming{writer::Incoming::Event{"info", "hallo"}});
  bool stored = false;
  // The writer stores the event on its own thread, so the test polls for up to 100 times 50 ms,
  // about 5 seconds. Each round opens the database afresh and looks into it only if that worked.
  for (int i = 0; i < 100 && !stored; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto ro = store::open_readonly(db);
    stored = ro.ok() && !store::recent_events(*ro, 5).empty();
  }
  EXPECT_TRUE(stored);

  // Starting the same id again replaces its row, which moves to the end.
  auto again = start_plant("a1", db, main_db, std::nullopt, registry, 8780);
  ASSERT_TRUE(again.ok());
  std::shared_lock lk(registry->m);
  ASSERT_EQ(registry->rows.size(), 2u);
  EXPECT_EQ(registry->rows[0].id, "main");
  EXPECT_EQ(registry->rows[1].id, "a1");
}

TEST(StartPlant, FailsWhenTheFolderCannotBeMade) {
  testutil::TempDir dir;
  // A regular file stands where a folder is needed. Unlike missing permissions, this also stops a
  // process running as root. A failed start must leave no row behind.
  std::ofstream(dir / "file") << "x";
  auto registry = std::make_shared<PlantRegistry>();
  auto db = (dir / "file" / "sub" / "collector.db").string();
  auto r = start_plant("a1", db, db, std::nullopt, registry, 1);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(registry->rows.empty());
}

TEST(StopConn, RaisesTheSignalAndLeavesAStubbornTaskRunning) {
  testutil::TempDir dir;
  auto main_db = (dir / "collector.db").string();
  auto registry = std::make_shared<PlantRegistry>();
  auto app = start_plant("main", main_db, main_db, std::nullopt, registry, 1);
  ASSERT_TRUE(app.ok());

  // A task that ends on its signal.
  {
    // The promise is shared with the callback, which runs in stop_conn after this block and its
    // local variables are gone.
    auto done = std::make_shared<std::promise<void>>();
    Conn c;
    c.task = done->get_future().share();
    c.stop.receiver()->on_fire([done] { done->set_value(); });
    app->conn->conn = std::move(c);
  }
  stop_conn(*app);
  EXPECT_FALSE(app->conn->conn.has_value());

  // A task that ignores its signal: the stop gives up waiting and the task goes on.
  auto never = std::make_shared<std::promise<void>>();
  std::shared_future<void> never_done = never->get_future().share();
  std::shared_ptr<StopSignal> seen;
  {
    Conn c;
    c.task = never_done;
    // Taken before the connection is moved into the slot, because stop_conn empties the slot and
    // the signal could not be examined afterwards.
    seen = c.stop.receiver();
    app->conn->conn = std::move(c);
  }
  stop_conn(*app);
  EXPECT_TRUE(seen->fired());
  // A wait of zero seconds only asks for the state: the task has not ended, so stop_conn returned
  // without it.
  EXPECT_EQ(never_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  never->set_value();

  // An empty slot: nothing to do.
  stop_conn(*app);
}

namespace {

// What a request looked like when it arrived at the plant's handler. The base has no value if the
// header was absent.
struct Seen {
  std::string path, target;
  std::optional<std::string> base;
};

// Registers a plant row whose table records what reaches it.
std::shared_ptr<Seen> fake_plant(PlantRegistry& reg, const App& app, const std::string& id) {
  // Owned by both the handler and the test, so the handler can write to it for as long as the row
  // exists.
  auto seen = std::make_shared<Seen>();
  auto table = std::make_shared<const http::Handler>([seen](http::Request&& req, http::Reply reply) {
    seen->path = req.path;
    seen->target = req.target;
    seen->base = req.header("x-bv-plant-base");
    reply(http::text(200, "plant"));
  });
  // Adding a row needs the exclusive lock; readers of the rows take the shared one.
  std::unique_lock lk(reg.m);
  reg.rows.push_back(PlantRow{id, app, table});
  return seen;
}

// Splits the target at the first question mark, as a server would. For "/p/a1/api/x?" the query is
// empty, so the bare question mark survives only in the target. The handler has to answer exactly
// once: get() waits for the answer without a limit, and a second one would throw.
http::Response call(const http::Handler& h, std::string method, std::string target,
                    std::vector<http::Header> headers = {}) {
  http::Request req;
  req.method = std::move(method);
  req.target = target;
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  req.headers = std::move(headers);
  req.peer.bytes = {127, 0, 0, 1};
  std::promise<http::Response> p;
  h(std::move(req), [&](http::Response r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

}  // namespace

TEST(Forwarding, HandsTheRestPathAndBaseToTheNamedPlant) {
  testutil::TempDir dir;
  auto main_db = (dir / "collector.db").string();
  auto registry = std::make_shared<PlantRegistry>();
  auto app = start_plant("main", main_db, main_db, std::nullopt, registry, 1);
  ASSERT_TRUE(app.ok());
  auto seen = fake_plant(*registry, *app, "a1");
  auto root = root_router(app->clone());

  struct Case {
    const char* target;
    const char* path;
    const char* forwarded_target;
  } cases[] = {
      {"/p/a1", "/", "/"},
      {"/p/a1/", "/", "/"},
      {"/p/a1/api/status", "/api/status", "/api/status"},
      {"/p/a1/api/telegrams?since_id=5&limit=%31", "/api/telegrams", "/api/telegrams?since_id=5&limit=%31"},
      {"/p/a1/api/x?", "/api/x", "/api/x?"},
  };
  for (const auto& c : cases) {
    // The caller sends a base of its own, and the plant must still see /p/a1, so the router has to
    // replace the header and not just add one. The escape %31 must arrive undecoded.
    auto r = call(root, "GET", c.target, {{"x-bv-plant-base", "/evil"}});
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(seen->path, c.path) << c.target;
    EXPECT_EQ(seen->target, c.forwarded_target) << c.target;
    EXPECT_EQ(seen->base, std::optional<std::string>("/p/a1")) << c.target;
  }

  // The main plant has a row but is not served under /p/, so its id gets the same 404 as an
  // unknown one.
  for (const char* t : {"/p/main/api/status", "/p/main", "/p/nope/", "/p/a2/api/notes"}) {
    auto r = call(root, "POST", t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body, "Anlage nicht gefunden") << t;
  }
}

TEST(RouteTable, ManifestAndIconsAnswerFromMemory) {
  testutil::TempDir dir;
  auto main_db = (dir / "collector.db").string();
  auto registry = std::make_shared<PlantRegistry>();
  auto app = start_plant("main", main_db, main_db, std::nullopt, registry, 1);
  ASSERT_TRUE(app.ok());
  auto table = plant_router(app->clone());

  auto m = call(table, "GET", "/manifest.webmanifest");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.body,
            R"({"background_color":"#0b1517","display":"standalone","icons":[{"sizes":"180x180",)"
            R"("src":"/touch-icon-180.png","type":"image/png"},{"sizes":"512x512","src":"/touch-icon-512.png",)"
            R"("type":"image/png"}],"lang":"de","name":"Busvane","short_name":"Busvane","start_url":"/",)"
            R"("theme_color":"#0b1517"})");

  for (const char* p : {"/favicon.ico", "/touch-icon-180.png", "/apple-touch-icon.png",
                        "/apple-touch-icon-precomposed.png", "/touch-icon-512.png"}) {
    auto r = call(table, "GET", p);
    ASSERT_EQ(r.status, 200) << p;
    // In a PNG the 8-byte signature is followed by the length and type of the first chunk, 4 bytes
    // each, then width and height. Width thus starts at byte 16, and 24 bytes cover both.
    ASSERT_GT(r.body.size(), 24u) << p;
    EXPECT_EQ(r.body.substr(1, 3), "PNG") << p;
    // The width is stored with the highest byte first: 512 is 00 00 02 00. The casts matter for
    // 180, which is b4 and would turn negative as a signed char.
    uint32_t w = (uint8_t(r.body[16]) << 24) | (uint8_t(r.body[17]) << 16) | (uint8_t(r.body[18]) << 8) |
                 uint8_t(r.body[19]);
    EXPECT_EQ(w, std::string(p) == "/touch-icon-512.png" ? 512u : 180u) << p;
  }
  EXPECT_EQ(call(table, "GET", "/nothing/here").status, 404);
  // A known path with the wrong method gives 405, an unknown path 404.
  EXPECT_EQ(call(table, "DELETE", "/manifest.webmanifest").status, 405);
}

TEST(RouteTable, ServerOptionsCapEveryPeerButTheIngressProxy) {
  auto peer = [](std::array<uint8_t, 4> a) {
    http::Peer p;
    std::copy(a.begin(), a.end(), p.bytes.begin());
    return p;
  };
  auto o = server_options();
  // Stops the test here if no function is set, since calling an empty std::function throws.
  ASSERT_TRUE(o.uncapped);
  EXPECT_TRUE(o.uncapped(peer({172, 30, 32, 2})));
  for (auto a : {std::array<uint8_t, 4>{127, 0, 0, 1}, {172, 30, 32, 3}, {192, 168, 1, 2}})
    EXPECT_FALSE(o.uncapped(peer(a)));
  EXPECT_GT(o.per_peer, 16u);  // well above one browser's connections
}
