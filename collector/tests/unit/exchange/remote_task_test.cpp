// The pull task against a scripted customer collector on 127.0.0.1, with a real plant writer and a
// replaced clock: the test sees every pause the task asks for and decides when it ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <regex>

#include "base/scripted_server.hpp"
#include "exchange/remote.hpp"
#include "http/rt.hpp"
#include "store/store_test_util.hpp"

namespace {
using namespace std::chrono_literals;
using testutil::answer;
using testutil::Script;

// Pauses are recorded and held until the test lets them end (or the stop signal fires).
struct HeldClock {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int64_t> pauses;  // milliseconds, in order
  std::vector<std::function<void()>> held;

  remote::Clock clock() {
    remote::Clock c;
    c.wall_us = [] { return int64_t{1'700'000'000'000'000}; };
    c.wait = [this](remote::ms pause, std::shared_ptr<StopSignal> stop, std::function<void()> then) {
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto go = [once, then] {
        if (!once->exchange(true)) then();
      };
      {
        std::lock_guard lk(m);
        pauses.push_back(pause.count());
        held.push_back(go);
      }
      cv.notify_all();
      stop->on_fire(go);
    };
    return c;
  }
  // Waits until `n` pauses were asked for.
  bool wait_pauses(size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 20s, [&] { return pauses.size() >= n; });
  }
  // Ends the oldest held pause.
  void release() {
    std::function<void()> f;
    {
      std::lock_guard lk(m);
      ASSERT_FALSE(held.empty());
      f = held.front();
      held.erase(held.begin());
    }
    f();
  }
  std::vector<int64_t> seen() {
    std::lock_guard lk(m);
    return pauses;
  }
};

// since, ev and limit of a sync request line.
struct Asked {
  int64_t since = -1, ev = -1, limit = -1;
  std::string cookie;
};
Asked asked(const std::string& req) {
  Asked a;
  std::smatch m;
  if (std::regex_search(req, m, std::regex(R"(GET /api/sync\?since=(-?\d+)&ev=(-?\d+)&limit=(\d+) )"))) {
    a.since = std::stoll(m[1]);
    a.ev = std::stoll(m[2]);
    a.limit = std::stoll(m[3]);
  }
  if (std::regex_search(req, m, std::regex("\r\nCookie: ([^\r]*)\r\n"))) a.cookie = m[1];
  return a;
}

// A sync answer with telegram ids first..first+n-1 (times 1000 × id) and the given events.
std::string sync_body(int64_t first, int64_t n, nlohmann::json ev = nlohmann::json::array(),
                      std::optional<std::string> epoch = std::nullopt, std::string state = "connected") {
  nlohmann::json tel = nlohmann::json::array();
  for (int64_t id = first; id < first + n; ++id)
    tel.push_back({id, id * 1000, 1, 0x1101, 0x0A03, 1, 2, nullptr, "01", id % 2 ? nlohmann::json(nullptr) : nlohmann::json(5), 0,
                   "2900bce0110"});
  nlohmann::json j = {{"ev", ev}, {"iface", {{"host", "127.0.0.1"}, {"state", state}}}, {"tel", tel},
                      {"version", "0.1.44"}};
  if (epoch) j["epoch"] = *epoch;
  return j.dump();
}
Script ok(int64_t first, int64_t n, nlohmann::json ev = nlohmann::json::array(),
          std::optional<std::string> epoch = std::nullopt) {
  return {answer(200, sync_body(first, n, ev, epoch), "Content-Type: application/json\r\n")};
}

class PullTask : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::string db = (dir / "collector.db").string();
  std::optional<writer::Running> w;
  std::shared_ptr<tunnel::SharedStatus> status = std::make_shared<tunnel::SharedStatus>();
  StopSender stop;
  HeldClock clock;
  std::promise<void> ended;
  std::unique_ptr<testutil::ScriptedServer> server;

  void SetUp() override {
    rt::start(2);
    auto r = writer::start(db);
    ASSERT_TRUE(r.ok());
    w.emplace(std::move(*r));
  }
  void TearDown() override {
    stop.stop();
    {
      std::lock_guard lk(clock.m);
      for (auto& f : clock.held) f();  // already run by the stop signal; kept for safety
    }
    server.reset();
  }

  void start(testutil::ScriptedServer::Handler h, std::optional<std::string> key = std::string("k")) {
    server = std::make_unique<testutil::ScriptedServer>(std::move(h));
    tunnel::IfaceConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = server->port();
    cfg.mode = "collector";
    cfg.key = key;
    remote::Options o;
    o.clock = clock.clock();
    remote::run(cfg, db, status, w->tx, stop.receiver(), [this] { ended.set_value(); }, o);
  }
  void start(std::vector<Script> scripts) {
    auto n = std::make_shared<size_t>(0);
    start([scripts, n](const std::string&) { return scripts[std::min((*n)++, scripts.size() - 1)]; });
  }
  // Stops the task and waits for its end.
  void finish() {
    stop.stop();
    ASSERT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(status->clone().state, "idle");
  }
  tunnel::ConnStatus st() { return status->clone(); }
  std::vector<std::pair<std::string, std::string>> events() {
    std::vector<std::pair<std::string, std::string>> out;
    auto conn = store::open_readonly(db);
    for (const auto& e : store::recent_events(*conn, 100)) out.emplace(out.begin(), e.kind, e.text);
    return out;
  }
  int64_t telegrams() {
    auto conn = store::open_readonly(db);
    return testutil::count(conn->raw(), "telegrams");
  }
  std::string meta(const char* key) {
    auto conn = store::open_readonly(db);
    return store::get_meta(*conn, key).value_or("<none>");
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

};

// Each kind of failure: status, message, pause; no event without an earlier success.
TEST_F(PullTask, FailuresTable) {
  const std::string unreadable_tail = ") – Kunden-Collector zu alt? Bitte auf 0.1.35 oder neuer aktualisieren.";
  struct Case {
    std::string name;
    Script script;
    std::string state;
    std::string message_prefix;
    std::string message_suffix;
    int64_t pause;
  } cases[] = {
      {"404", {answer(404, "not found")}, "retrying",
       "Kunden-Collector Kunden-Collector zu alt – bitte auf 0.1.35 oder neuer aktualisieren", " · neuer Versuch in 10 s",
       10000},
      {"500", {answer(500, "boom")}, "retrying", "Kunden-Collector HTTP 500 · neuer Versuch in 10 s", "", 10000},
      {"garbage", {answer(200, "<html>kein JSON")}, "retrying", "Kunden-Collector Antwort nicht lesbar (",
       unreadable_tail + " · neuer Versuch in 10 s", 10000},
      {"not a sync answer", {answer(200, R"({"tel":[[1]],"ev":[]})")}, "retrying",
       "Kunden-Collector Antwort nicht lesbar (Telegrammzeile 1 ungültig", unreadable_tail + " · neuer Versuch in 10 s",
       10000},
      {"above 64 MiB", {"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n{"}, "retrying",
       "Kunden-Collector Antwort nicht lesbar (", unreadable_tail + " · neuer Versuch in 10 s", 10000},
      {"401", {answer(401, R"({"error":"Anmeldung nötig","login":true})")}, "error",
       "Kennwort für den Kunden-Collector stimmt nicht", "", 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    stop = StopSender();
    ended = std::promise<void>();
    clock.pauses.clear();
    clock.held.clear();
    start(std::vector<Script>{c.script});
    ASSERT_TRUE(clock.wait_pauses(1));
    auto s = st();
    EXPECT_EQ(s.state, c.state);
    EXPECT_TRUE(s.message.starts_with(c.message_prefix)) << s.message;
    EXPECT_TRUE(s.message.ends_with(c.message_suffix)) << s.message;
    EXPECT_EQ(s.mode, "collector");
    EXPECT_EQ(clock.seen(), std::vector<int64_t>{c.pause});
    finish();
    EXPECT_TRUE(events().empty()) << "no event without an earlier success";
  }
}

// A full page is followed at once by the next request, a shorter one by the 2 s pause; rows keep the
// customer's times, events of other kinds only move the cursor.
TEST_F(PullTask, PagesCursorsAndRows) {
  nlohmann::json ev = nlohmann::json::array({{1, 111, "connect", "Verbunden mit 127.0.0.1:3671 (Busmonitor)"},
                                             {2, 222, "gap", "Lücke"},
                                             {3, 333, "disconnect", "Getrennt"}});
  std::vector<Asked> seen;
  std::mutex m;
  start([&](const std::string& req) {
    auto a = asked(req);
    {
      std::lock_guard lk(m);
      seen.push_back(a);
    }
    if (a.since == 0) return ok(1, 5000, ev);
    if (a.since == 5000) return ok(5001, 4999);
    return ok(1, 0);
  });
  ASSERT_TRUE(clock.wait_pauses(1));
  EXPECT_EQ(clock.seen(), std::vector<int64_t>{2000}) << "no pause after the full page";
  {
    std::lock_guard lk(m);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].since, 0);
    EXPECT_EQ(seen[0].ev, 0);
    EXPECT_EQ(seen[0].limit, 5000);
    EXPECT_EQ(seen[1].since, 5000);
    EXPECT_EQ(seen[1].ev, 3);
    EXPECT_EQ(seen[0].cookie, remote::cookie(std::string("k")));
  }
  EXPECT_EQ(telegrams(), 9999);
  EXPECT_EQ(meta("remote_tel"), "9999");
  EXPECT_EQ(meta("remote_ev"), "3");
  auto s = st();
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.layer, "collector");
  EXPECT_EQ(s.received, 9999u);
  EXPECT_EQ(s.message, "Kunden-Collector 0.1.44: zeichnet auf");
  EXPECT_EQ(s.since_ms, 1'700'000'000'000.0);
  auto evs = events();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0], (std::pair<std::string, std::string>("connect", "Kunden-Collector: Verbunden mit 127.0.0.1:3671 (Busmonitor)")));
  EXPECT_EQ(evs[1], (std::pair<std::string, std::string>("disconnect", "Kunden-Collector: Getrennt")));
  EXPECT_EQ(evs[2], (std::pair<std::string, std::string>("connect", "Kunden-Collector " + base() + " verbunden")));
  {
    auto conn = store::open_readonly(db);
    EXPECT_EQ(testutil::scalar(conn->raw(), "SELECT ts FROM events WHERE text LIKE '%Getrennt'"), "333");
    // Row 1: hop null → 6; row 2: hop 5. Group 1, repeat 0; payload and frame from hex.
    EXPECT_EQ(testutil::scalar(conn->raw(), "SELECT ts||','||hop||','||grp||','||rep||','||hex(data)||','||hex(raw) "
                                            "FROM telegrams ORDER BY id LIMIT 1"),
              "1000,6,1,0,01,2900BCE011");
    EXPECT_EQ(testutil::scalar(conn->raw(), "SELECT hop FROM telegrams ORDER BY id LIMIT 1 OFFSET 1"), "5");
  }
  // Caught up: the next request asks from the cursors and finds nothing new.
  clock.release();
  ASSERT_TRUE(clock.wait_pauses(2));
  EXPECT_EQ(telegrams(), 9999);
  finish();
}

// connect after the first success, one disconnect for two failures, none for 401.
TEST_F(PullTask, EventLogFollowsTheConnection) {
  start(std::vector<Script>{ok(1, 2), {answer(500, "")}, {answer(500, "")}, ok(3, 1),
                            {answer(401, "{}")}, ok(4, 1)});
  for (size_t i = 1; i <= 6; ++i) {
    ASSERT_TRUE(clock.wait_pauses(i));
    if (i < 6) clock.release();
  }
  EXPECT_EQ(clock.seen(), (std::vector<int64_t>{2000, 10000, 10000, 2000, 30000, 2000}));
  const std::string conn = "Kunden-Collector " + base() + " verbunden";
  const std::string gone = "Kunden-Collector " + base() + " – HTTP 500";
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{
                          {"connect", conn}, {"disconnect", gone}, {"connect", conn}, {"connect", conn}}));
  EXPECT_EQ(telegrams(), 4);
  finish();
}

// A new epoch on the customer's side starts the copy again from its first row; an answer without
// one is taken as it is.
TEST_F(PullTask, NewEpochStartsOver) {
  std::vector<Asked> seen;
  std::mutex m;
  auto n = std::make_shared<int>(0);
  start([&, n](const std::string& req) {
    {
      std::lock_guard lk(m);
      seen.push_back(asked(req));
    }
    switch ((*n)++) {
      case 0: return ok(1, 3, nlohmann::json::array(), "aaaa");
      case 1: return ok(10, 0, nlohmann::json::array(), "bbbb");  // the customer began anew
      case 2: return ok(1, 2, nlohmann::json::array(), "bbbb");
      default: return ok(3, 1);                                   // no epoch: pulled as it is
    }
  });
  ASSERT_TRUE(clock.wait_pauses(1));
  EXPECT_EQ(meta("remote_epoch"), "aaaa");
  clock.release();
  ASSERT_TRUE(clock.wait_pauses(2));
  {
    std::lock_guard lk(m);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].since, 3);
    EXPECT_EQ(seen[2].since, 0) << "pulled again from the start";
  }
  EXPECT_EQ(meta("remote_epoch"), "bbbb");
  EXPECT_EQ(meta("remote_tel"), "2");
  EXPECT_EQ(telegrams(), 5);
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1], (std::pair<std::string, std::string>(
                        "info", "Kunden-Collector hat neu begonnen – Aufzeichnung wird neu übernommen")));
  clock.release();
  ASSERT_TRUE(clock.wait_pauses(3));
  EXPECT_EQ(meta("remote_tel"), "3");
  EXPECT_EQ(meta("remote_epoch"), "bbbb");
  EXPECT_EQ(telegrams(), 6);
  finish();
}

// Rows at or below the cursor are not stored again; a page whose start no longer matches the
// stored cursors is dropped, and the task goes on from the stored ones.
TEST_F(PullTask, CursorsGuardThePages) {
  std::vector<Asked> seen;
  std::mutex m;
  auto n = std::make_shared<int>(0);
  start([&, n](const std::string& req) {
    {
      std::lock_guard lk(m);
      seen.push_back(asked(req));
    }
    switch ((*n)++) {
      case 0: return ok(1, 4);
      case 1: {
        // Someone set the cursors meanwhile (a new source): this page must not go in.
        auto conn = store::open(db);
        (void)store::set_meta(*conn, "remote_tel", "100");
        return ok(5, 3);
      }
      default: return ok(99, 4);  // 99 and 100 lie at or below the cursor
    }
  });
  ASSERT_TRUE(clock.wait_pauses(1));
  clock.release();
  ASSERT_TRUE(clock.wait_pauses(2));
  EXPECT_EQ(telegrams(), 4) << "the page of the old cursors was dropped";
  clock.release();
  ASSERT_TRUE(clock.wait_pauses(3));
  {
    std::lock_guard lk(m);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].since, 100);
  }
  EXPECT_EQ(telegrams(), 6) << "101 and 102 only";
  EXPECT_EQ(meta("remote_tel"), "102");
  finish();
}

// A task told to stop while its request runs hands nothing of the answer to the writer.
TEST_F(PullTask, StoppedDuringARequestHandsOverNothing) {
  std::promise<void> inside, go_on;
  auto go = go_on.get_future().share();
  auto first = std::make_shared<bool>(true);
  start([&, go, first](const std::string&) {
    if (*first) {
      *first = false;
      inside.set_value();
      go.wait();
    }
    return ok(1, 10);
  });
  ASSERT_EQ(inside.get_future().wait_for(20s), std::future_status::ready);
  stop.stop();
  EXPECT_EQ(st().state, "idle") << "the stop shows at once";
  go_on.set_value();
  ASSERT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
  std::this_thread::sleep_for(300ms);  // longer than the writer's batch delay
  EXPECT_EQ(telegrams(), 0);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(meta("remote_tel"), "<none>");
  EXPECT_EQ(st().state, "idle");
}

}  // namespace
