// Plant endpoints: list, create, delete and reset, called on a real plant "main" in a temporary
// data folder.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "core/api/api_plants.hpp"
#include "core/plant_test_util.hpp"
#include "base/stop_signal.hpp"

namespace {

namespace fs = std::filesystem;
using planttest::body_json;
using planttest::call;
using planttest::Call;

// Creates missing parent folders and replaces old content. The stream is a temporary that closes
// at the end of the statement, so the text is on disk before the next line of a test runs.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Reads the bytes unchanged; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ---- pure parts ----------------------------------------------------------------------------

TEST(PlantName, FromProjectDocument) {
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {
      {R"({"version":1,"project":{"plantName":"Halle 3","name":"ETS"}})", "Halle 3"},
      {R"({"project":{"name":"ETS-Projekt"}})", "ETS-Projekt"},
      {R"({"project":{"plantName":"","name":"ETS"}})", ""},   // empty plantName: no fallback
      {R"({"project":{"plantName":7,"name":"ETS"}})", ""},    // not a string: no fallback
      {R"({"project":{"plantName":null,"name":"ETS"}})", ""},
      {R"({"project":{"name":42}})", ""},
      {R"({"project":["plantName"]})", ""},
      {R"({"plantName":"top level"})", ""},
      {R"([1,2])", ""},
      {"not json", ""},
      {"", ""},
  };
  // The name member counts only when plantName is absent. A plantName that is present but empty,
  // null or a number already settles the answer as an empty name, as does text that is not a JSON
  // object.
  for (const auto& c : cases) EXPECT_EQ(api_plants::plant_name(c.text), c.name) << c.text;
}

TEST(PlantDelete, IdFromPathAndWhichMayGo) {
  struct Case {
    const char* path;
    const char* id;
    bool deletable;
  } cases[] = {
      {"/api/plants/a18f3b2c4d1", "a18f3b2c4d1", true},
      {"/api/plants/a18f//", "a18f", true},
      {"/api/plants/Zz09", "Zz09", true},
      {"/api/plants/main", "main", false},
      {"/api/plants/", "plants", true},  // trailing slashes go first; "plants" itself is well-formed
      {"/api/plants/a-b", "a-b", false},
      {"/api/plants/a.b", "a.b", false},
      {"/api/plants/a%41", "a%41", false},  // taken literally, never decoded
      {"/api/plants/%C3%A4", "%C3%A4", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // The id is the last path segment once trailing slashes are gone, so "/api/plants/a18f//"
    // gives "a18f".
    EXPECT_EQ(api_plants::id_from_path(c.path), c.id) << c.path;
    // The check looks at the text alone: ASCII letters and digits pass, except for the reserved
    // "main". Whether such a plant exists plays no part, which is why "plants" counts as
    // deletable.
    EXPECT_EQ(api_plants::deletable(api_plants::id_from_path(c.path)), c.deletable) << c.path;
  }
}

TEST(PlantId, HexMillisecondsAndTheNextFreeOne) {
  std::vector<PlantMeta> none;
  // The id is the letter a followed by the milliseconds in lowercase hex without padding: 255 is
  // 0xff, hence "aff".
  EXPECT_EQ(api_plants::new_id(255, none, {}), "aff");
  EXPECT_EQ(api_plants::new_id(0, none, {}), "a0");
  EXPECT_EQ(api_plants::new_id(0x18f3b2c4d1aLL, none, {}), "a18f3b2c4d1a");

  // 255 would give "aff", which is taken, and so is the next one, "a100" (256). The search ends at
  // 257, "a101".
  std::vector<PlantMeta> list{{"main", 0}, {"aff", 0}, {"a100", 0}};
  int64_t ms = 0;
  EXPECT_EQ(api_plants::new_id(255, list, {}, &ms), "a101");
  // The out parameter carries the moment that matches the chosen id, 257, not the 255 passed in.
  EXPECT_EQ(ms, 0x101);
  EXPECT_EQ(api_plants::new_id(255, none, {"aff"}), "a100");  // registered but not listed
}

// ---- endpoints -----------------------------------------------------------------------------

class PlantEndpoints : public planttest::PlantFixture {
 protected:
  fs::path data() const { return dir.path; }

  // Creates a plant through the endpoint and returns its id. The answer is checked twice: parsed,
  // for base matching id, and as text, for the exact member order.
  std::string create() {
    auto r = call(api_plants::plants_post, main_app(), {"POST", "/api/plants", "{}"});
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = body_json(r);
    EXPECT_EQ(j["base"], "/p/" + j["id"].get<std::string>());
    EXPECT_EQ(r.body, R"({"base":"/p/)" + j["id"].get<std::string>() + R"(","id":")" + j["id"].get<std::string>() +
                          R"(","ok":true})");
    return j["id"];
  }

  // The plant passed as via handles the request, and that decides which entry is marked current.
  nlohmann::json list(const App& via) {
    auto r = call(api_plants::plants_get, via, {"GET", "/api/plants"});
    EXPECT_EQ(r.status, 200);
    return body_json(r)["plants"];
  }

  // Reads the list file directly instead of asking the endpoint, so it also shows entries that
  // have no running plant.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& m : plant_list(main_app().main_db)) ids.push_back(m.id);
    return ids;
  }
};

// A fake running connection whose task ends when it is told to stop.
struct FakeConn {
  // Shared because the stop callback holds a copy too: the promise then outlives this object if
  // the signal fires later. A promise hands out its future once, so install may run only once per
  // FakeConn.
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
  std::shared_ptr<StopSignal> sig;

  void install(const App& app) {
    Conn c;
    c.task = ended->get_future().share();
    // Taken before the connection is moved away below, so that the test can still ask afterwards
    // whether the stop came.
    sig = c.stop.sig;
    // Hooked up before the connection becomes visible in the app, so a stop cannot arrive while
    // nothing would end the task.
    sig->on_fire([e = ended] { e->set_value(); });
    std::lock_guard lk(app.conn->m);
    app.conn->conn = std::move(c);
  }
  // False before install, when there is no signal yet.
  bool stopped() const { return sig && sig->fired(); }
};

TEST_F(PlantEndpoints, CreateListWorkAndDelete) {
  auto id = create();
  auto plant = registered(id);
  ASSERT_TRUE(plant);
  EXPECT_EQ(plant->db, (data() / "anlagen" / id / "collector.db").string());
  EXPECT_TRUE(fs::exists(plant->db));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"main", id}));

  // Written after the plant was started, so the name in the list must come from the file as it is
  // now, while state and host come from the live status set below.
  write(data() / "anlagen" / id / "project.json", R"({"project":{"plantName":"Schule Nord"}})");
  tunnel::set(*plant->status, [](tunnel::ConnStatus& s) {
    s.state = "connected";
    s.host = "127.0.0.1";
  });

  // Compared as parsed JSON, so only the order of the plants matters here, not the order of
  // members.
  EXPECT_EQ(list(main_app()), nlohmann::json::parse(
                                  R"([{"base":"","current":true,"host":"","id":"main","name":"","state":"idle"},
                                      {"base":"/p/)" + id + R"(","current":false,"host":"127.0.0.1","id":")" + id +
                                  R"(","name":"Schule Nord","state":"connected"}])"));
  // Asked through the plant itself, that plant is the current one.
  auto via_plant = list(*plant);
  EXPECT_FALSE(via_plant[0]["current"]);
  EXPECT_TRUE(via_plant[1]["current"]);

  // The fake task ends only through its stop signal, so the delete has to fire it and cannot rely
  // on the connection finishing by itself.
  FakeConn conn;
  conn.install(*plant);
  auto r = call(api_plants::plants_delete, main_app(), {"DELETE", "/api/plants/" + id});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(conn.stopped());
  // A delete has to clear three places: the registry, the plant's folder and the list file. The
  // checks from here on cover each of them.
  EXPECT_FALSE(registered(id));
  EXPECT_FALSE(fs::exists(data() / "anlagen" / id));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"main"});
  EXPECT_EQ(list(main_app()).size(), 1u);
}

TEST_F(PlantEndpoints, ListKeepsFileOrderAndSkipsPlantsThatDidNotStart) {
  auto a = create();
  auto b = create();
  // A listed plant that is not registered (its start failed) is left out; order is the file's.
  ASSERT_TRUE(plant_list_save(main_app().main_db, {{b, 1}, {"ghost", 2}, {"main", 0}, {a, 1}}));
  std::vector<std::string> ids;
  for (const auto& e : list(main_app())) ids.push_back(e["id"]);
  // The created values are 1, 2, 0, 1 in file order; sorting by them would put main first, so this
  // also shows that main gets no special place.
  EXPECT_EQ(ids, (std::vector<std::string>{b, "main", a}));
}

TEST_F(PlantEndpoints, CreationsAtOnceGetDistinctIds) {
  constexpr int n = 8;
  // Sized up front so that each thread writes only its own element and the vector never
  // reallocates while they run.
  std::vector<std::string> ids(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      auto r = call(api_plants::plants_post, main_app(), {"POST", "/api/plants", "{}"});
      // A failed creation leaves its slot empty. The empty string is erased from the set below, so
      // a failure lowers the count just as a duplicate id would.
      if (r.status == 200) ids[i] = body_json(r)["id"];
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  distinct.erase("");
  EXPECT_EQ(distinct.size(), static_cast<size_t>(n));
  auto listed = listed_ids();
  // The created plants plus main.
  EXPECT_EQ(listed.size(), static_cast<size_t>(n + 1));  // nobody's save lost another's entry
  for (const auto& id : distinct) EXPECT_TRUE(registered(id)) << id;
}

// A missing or wrong content type gives 415 even when the body is valid. With the right type,
// broken JSON gives 400 and well-formed JSON of an unaccepted kind, such as 42, gives 422; an
// empty array is accepted.
TEST_F(PlantEndpoints, CreationBodies) {
  struct Case {
    const char* body;
    const char* content_type;
    int status;
  } cases[] = {
      {"{}", "application/json", 200},
      {R"({"name":"ignored"})", "application/json", 200},
      {"[]", "application/json", 200},
      {"{}", "", 415},
      {"{}", "text/plain", 415},
      {"{", "application/json", 400},
      {"42", "application/json", 422},
  };
  for (const auto& c : cases) {
    auto r = call(api_plants::plants_post, main_app(), {"POST", "/api/plants", c.body, c.content_type});
    EXPECT_EQ(r.status, c.status) << c.body << " " << c.content_type << ": " << r.body;
  }
}

TEST_F(PlantEndpoints, AnUnreadablePlantListIsNeverOverwritten) {
  auto file = data() / "anlagen.json";
  write(file, "[{\"id\":\"a1\",\"created\":1},");  // cut off
  auto r = call(api_plants::plants_post, main_app(), {"POST", "/api/plants", "{}"});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(body_json(r)["error"].get<std::string>().starts_with("Anlagenliste beschädigt"));
  // Byte for byte the same as before: saving a fresh list here would have lost the entry for a1.
  EXPECT_EQ(slurp(file), "[{\"id\":\"a1\",\"created\":1},");
  // Only main is left, so the failed creation registered no plant.
  EXPECT_EQ(registry->rows.size(), 1u);

  // Deleting still stops and removes the plant, but leaves the unreadable list alone.
  EXPECT_EQ(call(api_plants::plants_delete, main_app(), {"DELETE", "/api/plants/a1"}).status, 200);
  EXPECT_EQ(slurp(file), "[{\"id\":\"a1\",\"created\":1},");
}

TEST_F(PlantEndpoints, DeleteRefusesMainAndMalformedIds) {
  for (const char* path : {"/api/plants/main", "/api/plants/a-b", "/api/plants/a.b", "/api/plants/a%41"}) {
    auto r = call(api_plants::plants_delete, main_app(), {"DELETE", path});
    EXPECT_EQ(r.status, 400) << path;
    // The same answer for the reserved id and for malformed ones.
    EXPECT_EQ(body_json(r)["error"], "Diese Anlage kann nicht gelöscht werden.") << path;
  }
  EXPECT_TRUE(registered("main"));
  // A well-formed id that names no plant: nothing to do, still fine.
  EXPECT_EQ(call(api_plants::plants_delete, main_app(), {"DELETE", "/api/plants/a123"}).status, 200);
}

TEST_F(PlantEndpoints, ChangesOnlyFromTheLocalMachine) {
  auto id = create();
  auto lan = planttest::peer_v4(192, 168, 1, 20);
  // Paired by index with the handlers below. The creation carries a valid body and content type,
  // so the peer address is the only reason left to refuse it.
  Call calls[] = {{"POST", "/api/plants", "{}", "application/json", lan},
                  {"DELETE", "/api/plants/" + id, "", "", lan},
                  {"POST", "/api/reset-plant", "", "", lan}};
  AppHandler handlers[] = {api_plants::plants_post, api_plants::plants_delete, api_plants::reset_plant};
  for (int i = 0; i < 3; ++i) {
    auto r = call(handlers[i], main_app(), calls[i]);
    EXPECT_EQ(r.status, 403) << calls[i].path;
    EXPECT_EQ(body_json(r)["error"], "Nur am Rechner des Collectors selbst möglich");
  }
  // The status alone would not show that nothing happened: the plant must still be registered and
  // both entries, main and the new one, still listed.
  EXPECT_TRUE(registered(id));
  EXPECT_EQ(listed_ids().size(), 2u);
  // Listing is open to every peer that passed the guard.
  EXPECT_EQ(call(api_plants::plants_get, main_app(), {"GET", "/api/plants", "", "", lan}).status, 200);
}

TEST_F(PlantEndpoints, ResetEmptiesTheRecordingAndStopsTheConnection) {
  const auto& app = main_app();
  {
    // Puts rows into each table the reset must empty, along with settings that must go and one
    // that must stay. The block closes this handle before the endpoint works on the same file.
    auto db = store::open(app.db);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(store::insert(*db, 1'000'000, testutil::telegram()).ok());
    ASSERT_TRUE(store::event(*db, "conn", "verbunden").ok());
    ASSERT_TRUE(store::log_sent(*db, "1/2/3", "write", "01", "", true, true, "1.1.250", std::nullopt, "127.0.0.1").ok());
    ASSERT_TRUE(store::count_ack(*db, 1'000'000, 0).ok());
    ASSERT_TRUE(store::set_meta(*db, "iface", R"({"host":"127.0.0.1","port":3671,"mode":"busmon"})").ok());
    ASSERT_TRUE(store::set_meta(*db, "send_enabled", "1").ok());
    ASSERT_TRUE(store::set_meta(*db, "lang", "en").ok());
  }
  write(dir.path / "notes.json", R"({"k":1})");
  write(dir.path / "project.json", R"({"project":{}})");
  FakeConn conn;
  conn.install(app);

  auto r = call(api_plants::reset_plant, app, {"POST", "/api/reset-plant"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(conn.stopped());
  // Stopping is not enough: the slot must be empty too, so that the app no longer holds the ended
  // connection.
  EXPECT_FALSE(app.conn->conn.has_value());

  auto db = store::open(app.db);
  ASSERT_TRUE(db.ok());
  for (const char* table : {"telegrams", "sent", "acks"}) EXPECT_EQ(testutil::count(db->raw(), table), 0) << table;
  // Joins the row count with the event's kind and text. A leading 1 means the earlier "verbunden"
  // event is gone and only the reset's own entry remains, so the other columns can come from no
  // other row.
  EXPECT_EQ(testutil::scalar(db->raw(), "SELECT count(*) || '|' || kind || '|' || text FROM events"),
            "1|plant|Neue Anlage begonnen – bisherige Aufzeichnung gelöscht");
  EXPECT_FALSE(store::get_meta(*db, "iface"));
  EXPECT_FALSE(store::get_meta(*db, "send_enabled"));
  // The language and the schema version outlive the reset; the interface and the permission to
  // send belong to the old plant and do not.
  EXPECT_EQ(store::get_meta(*db, "lang"), "en");
  EXPECT_EQ(store::get_meta(*db, "schema_version"), "1");
  EXPECT_FALSE(fs::exists(dir.path / "notes.json"));
  EXPECT_FALSE(fs::exists(dir.path / "project.json"));
  EXPECT_TRUE(registered("main"));
}

TEST_F(PlantEndpoints, ResetOfAnUnopenableDatabaseAnswers500) {
  App broken = main_app().clone();
  // Only the clone's path changes, so the fixture's own plant keeps its working database.
  broken.db = dir.path.string();  // a folder, not a database
  auto r = call(api_plants::reset_plant, broken, {"POST", "/api/reset-plant"});
  EXPECT_EQ(r.status, 500);
  // The wording is left open, because it comes from the failed open; the test only asks that some
  // reason is given.
  EXPECT_FALSE(body_json(r)["error"].get<std::string>().empty());
}

}  // namespace
