// The live feed and the history endpoints on a real server at 127.0.0.1, with real plants
// (database, writer thread, live broadcast), driven by Beast as the client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>

#include "core/api/api_knx.hpp"
#include "core/plants.hpp"
#include "core/serve/routes.hpp"
#include "http/rt.hpp"
#include "store/store_test_util.hpp"

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using nlohmann::json;

const std::vector<std::string> kDeclared = {"id", "t", "s", "d", "a", "raw", "sm", "hop", "rep", "g"};

// A socket whose blocking reads give up after a while, so a broken feed fails instead of hanging.
void connect_with_timeout(tcp::socket& s, uint16_t port, int rcvbuf = 0) {
  s.open(tcp::v4());
  if (rcvbuf) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
  timeval tv{30, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
}

struct WsClient {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};

  WsClient(uint16_t port, const std::string& path, int rcvbuf = 0) {
    connect_with_timeout(ws.next_layer(), port, rcvbuf);
    ws.handshake("127.0.0.1", path);
  }
  std::string read() {
    beast::flat_buffer b;
    ws.read(b);
    EXPECT_TRUE(ws.got_text());
    return beast::buffers_to_string(b.data());
  }
  // Reads batches until `n` rows came; returns the rows' ids, checking each row's member order.
  std::vector<int64_t> read_rows(size_t n) {
    std::vector<int64_t> ids;
    while (ids.size() < n) {
      auto msg = nlohmann::ordered_json::parse(read());
      EXPECT_TRUE(msg.is_array()) << msg.dump();
      if (!msg.is_array()) break;
      for (auto& row : msg) {
        std::vector<std::string> keys;
        for (auto& [k, v] : row.items()) keys.push_back(k);
        EXPECT_EQ(keys, kDeclared);
        ids.push_back(row["id"].get<int64_t>());
      }
    }
    return ids;
  }
};

std::vector<int64_t> iota(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

struct HttpAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

HttpAnswer http_get(uint16_t port, const std::string& target) {
  asio::io_context io;
  tcp::socket s(io);
  connect_with_timeout(s, port);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(boost::none);
  bhttp::read(s, buf, p);
  auto& res = p.get();
  return {int(res.result_int()), std::string(res[bhttp::field::content_type]), res.body()};
}

void send_telegrams(const App& app, int n, uint16_t dst, int64_t ts0 = 1'700'000'000'000'000) {
  for (int i = 0; i < n; ++i)
    app.tx.send(writer::Incoming{writer::Incoming::Telegram{testutil::telegram(uint8_t(i), dst), ts0 + i}});
}

class ApiKnxServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rt::start(4); }

  void SetUp() override {
    registry_ = std::make_shared<PlantRegistry>();
    auto main_db = (dir_ / "collector.db").string();
    auto m = start_plant("main", main_db, main_db, std::nullopt, registry_, 0);
    ASSERT_TRUE(m) << m.error().chain();
    main_.emplace(std::move(*m));
  }

  void TearDown() override {
    if (listener_) http::stop_server(*listener_);
    std::unique_lock lk(registry_->m);
    registry_->rows.clear();
  }

  // Serves the given plant at the root (and the registry under /p/{id}/).
  void serve(const App& app) {
    auto l = http::bind("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().chain();
    listener_ = *l;
    port_ = http::local_port(*listener_);
    http::serve(listener_, root_router(app.clone()), server_options());
  }

  // A plant state with a broadcast the test feeds itself and the given database path.
  App bare_app(const std::string& db) {
    App a = main_->clone();
    a.db = db;
    a.live = writer::LiveSender(writer::kLiveCapacity);
    return a;
  }

  testutil::TempDir dir_;
  std::shared_ptr<PlantRegistry> registry_;
  std::optional<App> main_;
  std::shared_ptr<http::Listener> listener_;
  uint16_t port_ = 0;
};

TEST_F(ApiKnxServer, LiveSendsEveryStoredTelegramOnceInOrderAtRootAndUnderPlantPath) {
  auto other_db = plant_dir(main_->main_db, "a1") + "/collector.db";
  auto other = start_plant("a1", other_db, main_->main_db, std::nullopt, registry_, 0);
  ASSERT_TRUE(other) << other.error().chain();
  serve(*main_);

  WsClient root(port_, "/api/live");
  WsClient root2(port_, "/api/live");
  WsClient plant(port_, "/p/a1/api/live");
  // A single telegram, then a burst larger than one writer batch.
  send_telegrams(*main_, 1, 0x0A03);
  EXPECT_EQ(root.read_rows(1), iota(1, 1));
  send_telegrams(*main_, 6000, 0x0A03);
  send_telegrams(*other, 50, 0x0B07);
  EXPECT_EQ(root.read_rows(6000), iota(2, 6001));
  EXPECT_EQ(root2.read_rows(6001), iota(1, 6001));
  EXPECT_EQ(plant.read_rows(50), iota(1, 50));

  // What the feed carried is what the store holds, in the feed's own member order.
  send_telegrams(*other, 1, 0x0B07);
  auto msg = plant.read();
  auto db = store::open_readonly(other_db);
  ASSERT_TRUE(db);
  auto rows = store::read_since(*db, 50, 0, 10);
  ASSERT_TRUE(rows);
  EXPECT_EQ(msg, store::TelJson::batch_to_text(*rows));
  EXPECT_TRUE(msg.starts_with(R"([{"id":51,"t":1700000000000.0,"s":"1.1.1","d":"1/3/7","a":"W")")) << msg;
}

TEST_F(ApiKnxServer, StalledClientGetsLagNoticeThenTheBatchesStillHeld) {
  App app = bare_app(main_->db);
  serve(app);
  constexpr int kBatches = 1000;
  constexpr int kRows = 400;  // about 40 KB of text per batch: the socket buffers fill early
  WsClient slow(port_, "/api/live", 4096);
  for (int b = 0; b < kBatches; ++b) {
    auto batch = std::make_shared<writer::LiveBatch>(kRows);
    for (int r = 0; r < kRows; ++r) (*batch)[r].id = int64_t(b) * kRows + r + 1;
    app.live.send(std::move(batch));
  }
  // Now read everything. How far the loop got before it fell a ring behind, and how often it did,
  // depends on scheduling; what the feed promises does not: batches come whole, in ascending
  // order and never twice, a batch is skipped only where a lag notice stands, and the last notice
  // is followed by at least a ring's worth of batches up to the newest.
  std::vector<int> batches;
  std::vector<size_t> notices;  // positions in `batches` where a lag notice came
  while (batches.empty() || batches.back() != kBatches - 1) {
    auto text = slow.read();
    if (text == R"({"lagged":true})") {
      notices.push_back(batches.size());
      continue;
    }
    auto j = json::parse(text);
    ASSERT_EQ(j.size(), size_t(kRows));
    int b = int((j[0]["id"].get<int64_t>() - 1) / kRows);
    for (int r = 0; r < kRows; ++r) ASSERT_EQ(j[r]["id"].get<int64_t>(), int64_t(b) * kRows + r + 1);
    ASSERT_TRUE(batches.empty() || b > batches.back()) << "batch " << b << " after " << batches.back();
    batches.push_back(b);
  }
  // The kernel's buffers hold far fewer than the batches beyond the ring: the client fell behind.
  ASSERT_FALSE(notices.empty());
  for (size_t i = 0; i < batches.size(); ++i) {
    int expected = i == 0 ? 0 : batches[i - 1] + 1;
    bool after_notice = std::find(notices.begin(), notices.end(), i) != notices.end();
    if (after_notice)
      EXPECT_GT(batches[i], expected) << "a lag notice without a loss before batch " << batches[i];
    else
      EXPECT_EQ(batches[i], expected) << "a loss without a lag notice before batch " << batches[i];
  }
  EXPECT_GE(batches.size() - notices.back(), writer::kLiveCapacity);

  // The connection stays: the next batch arrives as usual.
  auto next = std::make_shared<writer::LiveBatch>(1);
  (*next)[0].id = int64_t(kBatches) * kRows + 1;
  app.live.send(std::move(next));
  EXPECT_EQ(slow.read_rows(1), iota(int64_t(kBatches) * kRows + 1, int64_t(kBatches) * kRows + 1));
}

TEST_F(ApiKnxServer, ClosingOrDroppingOneClientLeavesTheOthersAlone) {
  App app = bare_app(main_->db);
  serve(app);
  auto send_batches = [&](int from, int n) {
    for (int i = from; i < from + n; ++i) {
      auto batch = std::make_shared<writer::LiveBatch>(1);
      (*batch)[0].id = i;
      app.live.send(std::move(batch));
    }
  };
  WsClient keeps(port_, "/api/live");
  auto closes = std::make_unique<WsClient>(port_, "/api/live");
  auto drops = std::make_unique<WsClient>(port_, "/api/live");
  ASSERT_EQ(app.live.receiver_count(), 3u);

  send_batches(1, 100);
  EXPECT_EQ(closes->read_rows(10), iota(1, 10));
  closes->ws.close(beast::websocket::close_code::normal);
  EXPECT_EQ(drops->read_rows(5), iota(1, 5));
  drops->ws.next_layer().close();  // gone without a close frame
  // Messages from a page are ignored; the stream goes on.
  keeps.ws.write(asio::buffer(std::string("hello")));
  EXPECT_EQ(keeps.read_rows(100), iota(1, 100));

  // Both ended connections let go of their receivers.
  for (int i = 0; i < 500 && app.live.receiver_count() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(app.live.receiver_count(), 1u);
  send_batches(101, 100);
  EXPECT_EQ(keeps.read_rows(100), iota(101, 200));
}

TEST_F(ApiKnxServer, PlainGetOfLiveIsRefusedByTheUpgradeCheck) {
  serve(*main_);
  auto res = http_get(port_, "/api/live");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Connection header did not include 'upgrade'");
  EXPECT_EQ(main_->live.receiver_count(), 0u);
}

// ---- history ----

void fill(const std::string& path, int n) {
  auto db = store::open(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(store::exec(*db, "BEGIN"));
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(store::insert(*db, 1'700'000'000'000'000 + int64_t(i) * 1000, testutil::telegram(uint8_t(i))));
  ASSERT_TRUE(store::exec(*db, "COMMIT"));
}

TEST_F(ApiKnxServer, HistoryAnswerIsTheStoredRowsInKeyOrderAcrossPages) {
  constexpr int kRows = 20'000;  // more than two pages
  fill(main_->db, kRows);
  serve(*main_);
  struct Case {
    std::string query;
    api_knx::TelQ q;
  };
  const Case cases[] = {
      {"", {}},
      {"?limit=0", {std::nullopt, std::nullopt, 0}},
      {"?limit=1", {std::nullopt, std::nullopt, 1}},
      {"?limit=8192", {std::nullopt, std::nullopt, 8192}},
      {"?limit=8193", {std::nullopt, std::nullopt, 8193}},
      {"?limit=-4", {std::nullopt, std::nullopt, -4}},
      {"?limit=5000000", {std::nullopt, std::nullopt, 5'000'000}},
      {"?since_id=19990", {19990, std::nullopt, std::nullopt}},
      {"?since_id=100&limit=16384", {100, std::nullopt, 16384}},
      {"?from_ms=1700000000015.5&other=x", {std::nullopt, 1700000000015.5, std::nullopt}},
      {"?from_ms=1700000000015.5&since_id=17000", {17000, 1700000000015.5, std::nullopt}},
      {"?from_ms=-5&limit=3", {std::nullopt, -5.0, 3}},
      {"?from_ms=inf", {std::nullopt, HUGE_VAL, std::nullopt}},
      {"?from_ms=NaN", {std::nullopt, std::nan(""), std::nullopt}},
      {"?from_ms=1e300", {std::nullopt, 1e300, std::nullopt}},
  };
  auto db = store::open_readonly(main_->db);
  ASSERT_TRUE(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = api_knx::tel_range(c.q);
    auto rows = store::read_since_text(*db, r.since_id, r.from_us, r.limit);
    ASSERT_TRUE(rows);
    auto res = http_get(port_, "/api/telegrams" + c.query);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.content_type, "application/json");
    EXPECT_EQ(res.body, R"({"rows":)" + *rows + "}");
  }
  // One row as it goes over the wire.
  EXPECT_EQ(http_get(port_, "/api/telegrams?limit=1").body,
            R"({"rows":[{"a":"W","d":"1/2/3","g":true,"hop":6,"id":1,"raw":"00","rep":false,)"
            R"("s":"1.1.1","sm":null,"t":1700000000000.0}]})");
}

TEST_F(ApiKnxServer, UnreadableDatabaseFailsHistoryButNotEvents) {
  App app = bare_app((dir_ / "missing" / "collector.db").string());
  serve(app);
  auto tel = http_get(port_, "/api/telegrams");
  EXPECT_EQ(tel.status, 500);
  EXPECT_EQ(tel.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(tel.body, "unable to open database file");
  auto ev = http_get(port_, "/api/events");
  EXPECT_EQ(ev.status, 200);
  EXPECT_EQ(ev.body, R"({"events":[]})");
}

TEST_F(ApiKnxServer, EventsAreNewestFirstInKeyOrder) {
  {
    auto db = store::open(main_->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(store::event_at(*db, 1'000'500, "connect", "Verbunden"));
    ASSERT_TRUE(store::event_at(*db, 2'000'000, "gap", "Lücke"));
  }
  serve(*main_);
  auto ev = http_get(port_, "/api/events?ignored=1");
  EXPECT_EQ(ev.status, 200);
  EXPECT_EQ(ev.body, R"({"events":[{"kind":"gap","t":2000.0,"text":"Lücke"},)"
                     R"({"kind":"connect","t":1000.5,"text":"Verbunden"}]})");
}

}  // namespace
