// The plant writer: batching, transactions, live broadcast, reopen handshake, fault handling.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "store/store_test_util.hpp"
#include "store/writer.hpp"

using namespace std::chrono_literals;
using writer::Incoming;
using LiveRecv = broadcast::Recv<writer::LiveBatch>;

namespace {

// Waits (polling) until pred holds; false after a generous time-out.
template <class P>
bool eventually(P pred, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Incoming tel(int64_t ts, uint8_t value = 1) { return Incoming{Incoming::Telegram{testutil::telegram(value), ts}}; }

struct Writer : ::testing::Test {
  testutil::TempDir dir;
  std::filesystem::path path = dir / "collector.db";
  store::Db db;
  std::optional<writer::CaptureSender> tx;
  std::optional<writer::CaptureReceiver> rx;
  std::optional<writer::LiveReceiver> live;
  std::thread thread;
  writer::Timings timings{.batch_delay = 5ms, .retry_delay = 5ms, .final_attempts = 3};
  std::shared_ptr<writer::Health> health;  // none unless a test watches it

  void SetUp() override {
    auto r = store::open(path);
    ASSERT_TRUE(r.ok());
    db = std::move(*r);
    auto [s, c] = channel::make<Incoming>();
    tx.emplace(std::move(s));
    rx.emplace(std::move(c));
  }
  // Starts the writer; it holds the only live sender, so receivers see it end.
  void start() {
    writer::LiveSender sender(writer::kLiveCapacity);
    live.emplace(sender.subscribe());
    thread = std::thread(writer::writer, path, std::move(db), std::move(*rx), std::move(sender), timings, health);
  }
  void send(Incoming in) { ASSERT_TRUE(tx->send(std::move(in))); }
  // Drops the last sender and waits for the writer to end.
  void finish() {
    tx.reset();
    if (thread.joinable()) thread.join();
  }
  void TearDown() override { finish(); }

  // Live batches received until `rows` rows have arrived.
  std::vector<size_t> batch_sizes(size_t rows) {
    std::vector<size_t> sizes;
    size_t got = 0;
    while (got < rows) {
      auto r = live->recv_for(20s);
      if (r.kind != LiveRecv::item) break;
      sizes.push_back(r.value->size());
      got += r.value->size();
    }
    return sizes;
  }
  int64_t rows_in(const std::filesystem::path& p, const std::string& table) {
    auto ro = store::open_readonly(p);
    return ro ? testutil::count(ro->raw(), table) : -1;
  }
  // Telegram times in id order, as stored.
  std::string stored_times(const std::filesystem::path& p) {
    auto ro = store::open_readonly(p);
    return testutil::scalar(ro->raw(), "SELECT group_concat(ts, ',') FROM (SELECT ts FROM telegrams ORDER BY id)");
  }
};

std::string seq(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += (s.empty() ? "" : ",") + std::to_string(i);
  return s;
}

}  // namespace

TEST_F(Writer, ATelegramIsStoredAndBroadcastAsABatchOfOne) {
  start();
  auto t = testutil::telegram(9);
  send(Incoming{Incoming::Telegram{t, 1700000000123456}});
  auto r = live->recv_for(20s);
  ASSERT_EQ(r.kind, LiveRecv::item);
  ASSERT_EQ(r.value->size(), 1u);
  EXPECT_EQ(store::TelJson::batch_to_text(*r.value),
            store::TelJson::batch_to_text({store::to_json(1, 1700000000123456, t)}));
  EXPECT_EQ(rows_in(path, "telegrams"), 1);  // committed before it was broadcast
}

TEST_F(Writer, ABurstIsCutAfter5001ItemsAndEverythingQueuedIsStoredBeforeTheEnd) {
  for (int i = 0; i < 6000; ++i) send(tel(i));
  tx.reset();  // every sender gone while items are still queued
  start();
  EXPECT_EQ(batch_sizes(6000), (std::vector<size_t>{5001, 999}));
  thread.join();
  EXPECT_EQ(stored_times(path), seq(0, 6000));
  EXPECT_EQ(live->try_recv().kind, LiveRecv::closed);
}

TEST_F(Writer, AnIdleWriterCheckpointsALongLog) {
  start();
  // Enough rows on enough addresses for more than kCheckpointIdlePages pages in the log.
  for (int i = 0; i < 40000; ++i)
    send(Incoming{Incoming::Telegram{testutil::telegram(uint8_t(i), uint16_t(i % 500)), i}});
  size_t rows = 0;
  for (auto n : batch_sizes(40000)) rows += n;
  ASSERT_EQ(rows, 40000u);
  // Until a checkpoint, every page lives in the log and the database file keeps its first size.
  EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(path) > 1'000'000; }));
}

TEST_F(Writer, AcksAndEventsAloneBroadcastNothing) {
  start();
  int64_t before = store::now_us();
  send(Incoming{Incoming::Ack{60000000, 0}});
  send(Incoming{Incoming::Ack{60000001, 2}});
  send(Incoming{Incoming::Event{"connect", "verbunden"}});
  send(Incoming{Incoming::EventAt{42, "gap", "fern"}});
  finish();
  EXPECT_EQ(live->try_recv().kind, LiveRecv::closed);
  auto ro = store::open_readonly(path);
  EXPECT_EQ(testutil::scalar(ro->raw(), "SELECT ack || '/' || busy FROM acks WHERE minute=1"), "1/1");
  auto ev = store::recent_events(*ro, 10);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].t, 0.042);                 // its own time
  EXPECT_GE(ev[1].t * 1000, before);         // stamped when written
}

TEST_F(Writer, ReopenBehindTelegramsCommitsThemFirstAndLaterItemsGoToTheNewFile) {
  start();
  for (int i = 0; i < 3; ++i) send(tel(i));
  auto [req, handle] = writer::reopen_request();
  send(std::move(req));
  send(tel(100));
  send(tel(101));
  ASSERT_EQ(handle.closed.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(batch_sizes(3), std::vector<size_t>{3});
  EXPECT_EQ(stored_times(path), "0,1,2");

  // The file is replaced while the writer holds no connection.
  auto other = dir / "other.db";
  {
    auto o = store::open(other);
    ASSERT_TRUE(o.ok());
    ASSERT_TRUE(store::insert(*o, 50, testutil::telegram()).ok());
  }
  for (auto* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  for (auto* suffix : {"", "-wal"})
    if (std::filesystem::exists(other.string() + suffix))
      std::filesystem::rename(other.string() + suffix, path.string() + suffix);
  handle.resume.set_value();

  EXPECT_EQ(batch_sizes(2), std::vector<size_t>{2});
  finish();
  EXPECT_EQ(stored_times(path), "50,100,101");
}

TEST_F(Writer, ReopenAsFirstItemStartsAtOnceAndADroppedResumeCounts) {
  timings.batch_delay = std::chrono::hours(1);  // a pause would hold the test up
  start();
  auto [req, handle] = writer::reopen_request();
  send(std::move(req));
  ASSERT_EQ(handle.closed.wait_for(20s), std::future_status::ready);
  { auto dropped = std::move(handle.resume); }
  send(tel(7));
  finish();  // the closing channel also ends the long pause
  EXPECT_EQ(stored_times(path), "7");
}

TEST_F(Writer, AFileThatCannotBeReopenedEndsTheWriter) {
  testutil::LogCapture log;
  start();
  auto [req, handle] = writer::reopen_request();
  send(std::move(req));
  ASSERT_EQ(handle.closed.wait_for(20s), std::future_status::ready);
  for (auto* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  std::filesystem::create_directories(path);  // a folder where the file was
  handle.resume.set_value();
  thread.join();
  EXPECT_TRUE(log.contains("error Datenbank nach Import nicht lesbar: "));
  EXPECT_FALSE(tx->send(tel(1)));
  EXPECT_EQ(live->try_recv().kind, LiveRecv::closed);
}

TEST_F(Writer, ARowFaultDropsOnlyThatItemAndSaysSo) {
  ASSERT_TRUE(store::exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON telegrams WHEN NEW.ts=1 "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END").ok());
  testutil::LogCapture log;
  start();
  for (int i = 0; i < 3; ++i) send(tel(i));
  EXPECT_EQ(batch_sizes(2), std::vector<size_t>{2});
  finish();
  EXPECT_EQ(stored_times(path), "0,2");
  EXPECT_TRUE(log.contains("warning 1 Einträge nicht gespeichert: refused"));
}

TEST_F(Writer, AFaultThatEndsTheTransactionKeepsTheWholeBatch) {
  // The first attempt loses its transaction; later attempts pass, and nothing is stored twice.
  static std::atomic<int> calls{0};
  calls = 0;
  sqlite3_create_function(
      db.raw(), "first_call", 0, SQLITE_UTF8, nullptr,
      [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int(c, calls++ == 0); }, nullptr,
      nullptr);
  ASSERT_TRUE(store::exec(db, "CREATE TRIGGER once BEFORE INSERT ON telegrams WHEN NEW.ts=1 AND "
                              "first_call() BEGIN SELECT RAISE(ROLLBACK, 'once'); END").ok());
  testutil::LogCapture log;
  start();
  for (int i = 0; i < 3; ++i) send(tel(i));
  EXPECT_EQ(batch_sizes(3), std::vector<size_t>{3});
  finish();
  EXPECT_EQ(stored_times(path), "0,1,2");
  EXPECT_TRUE(log.contains("error Speichern fehlgeschlagen: once"));
}

// Faults of the database: the batch is rolled back and logged, nothing is broadcast, and every
// item is stored, once and in order, when the fault clears.
struct Fault {
  const char* name;
  const char* message;  // SQLite's text in the log line
  void (*install)(Writer&, struct FaultState&);
  void (*clear)(Writer&, struct FaultState&);
};
struct FaultState {
  std::atomic<bool> failing{true};
  store::Db holder;
};

void reopen_now(Writer& w, FaultState&) {
  auto [req, handle] = writer::reopen_request();
  w.send(std::move(req));
  handle.resume.set_value();
}

const Fault kFaults[] = {
    {"commit refused", "constraint failed",
     [](Writer& w, FaultState& f) {
       sqlite3_commit_hook(
           w.db.raw(), [](void* p) { return static_cast<std::atomic<bool>*>(p)->load() ? 1 : 0; },
           &f.failing);
     },
     [](Writer&, FaultState& f) { f.failing = false; }},
    {"database full", "database or disk is full",
     [](Writer& w, FaultState&) {
       auto pages = testutil::scalar(w.db.raw(), "PRAGMA page_count");
       ASSERT_TRUE(store::exec(w.db, ("PRAGMA max_page_count=" + pages).c_str()).ok());
     },
     reopen_now},
    {"read-only connection", "attempt to write a readonly database",
     [](Writer& w, FaultState&) { ASSERT_TRUE(store::exec(w.db, "PRAGMA query_only=1").ok()); },
     reopen_now},
    {"locked by another writer", "database is locked",
     [](Writer& w, FaultState& f) {
       sqlite3_busy_timeout(w.db.raw(), 10);
       auto h = store::open(w.path);
       ASSERT_TRUE(h.ok());
       f.holder = std::move(*h);
       ASSERT_TRUE(store::exec(f.holder, "BEGIN IMMEDIATE").ok());
     },
     [](Writer&, FaultState& f) { ASSERT_TRUE(store::exec(f.holder, "COMMIT").ok()); }},
};

TEST_F(Writer, AFailedBatchIsKeptUntilTheFaultClears) {
  int round = 0;
  for (const auto& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    TearDown();
    path = dir / ("fault" + std::to_string(++round) + ".db");
    SetUp();
    testutil::LogCapture log;
    FaultState state;
    fault.install(*this, state);
    start();
    // Enough rows to need new pages (the capped database cannot grow).
    for (int i = 0; i < 300; ++i) send(tel(i));
    send(Incoming{Incoming::Event{"info", "x"}});
    ASSERT_TRUE(eventually([&] {
      return log.contains(std::string("error Speichern fehlgeschlagen: ") + fault.message);
    }));
    ASSERT_TRUE(eventually([&] {  // retried, still failing
      int n = 0;
      for (auto& l : log.lines()) n += l.find("Speichern fehlgeschlagen") != std::string::npos;
      return n >= 2;
    }));
    EXPECT_EQ(live->try_recv().kind, LiveRecv::empty);
    send(tel(300));  // items arriving meanwhile join the retried batch
    fault.clear(*this, state);
    size_t rows = 0;
    for (auto n : batch_sizes(301)) rows += n;
    EXPECT_EQ(rows, 301u);
    finish();
    EXPECT_EQ(stored_times(path), seq(0, 301));
    EXPECT_EQ(rows_in(path, "events"), 1);
  }
}

TEST_F(Writer, APersistentFaultAfterTheLastSenderIsGivenUpWithALogLine) {
  testutil::LogCapture log;
  FaultState state;
  kFaults[0].install(*this, state);
  start();
  for (int i = 0; i < 10; ++i) send(tel(i));
  finish();  // returns: the writer does not retry forever once nobody can send
  EXPECT_TRUE(log.contains("error 10 Einträge nicht gespeichert"));
  EXPECT_EQ(rows_in(path, "telegrams"), 0);
}

TEST_F(Writer, ALastingFaultIsShownAndWhatDidNotFitIsCountedInOneEventOnceStoringResumes) {
  health = std::make_shared<writer::Health>();
  auto [s, c] = writer::make_capture(health, 50 * writer::item_bytes(tel(0)));
  tx.emplace(std::move(s));
  rx.emplace(std::move(c));
  timings.report_after = 0ms;
  FaultState state;
  kFaults[0].install(*this, state);
  start();
  // While the batch fails, the writer holds at most 5001 items and the channel 50 more.
  constexpr int kSent = 6000;
  for (int i = 0; i < kSent; ++i) tx->send(tel(i));
  ASSERT_TRUE(eventually([&] { return health->failure() == std::optional<std::string>("constraint failed"); }));
  kFaults[0].clear(*this, state);
  ASSERT_TRUE(eventually([&] { return !health->failure() && rows_in(path, "events") == 2; }));
  finish();

  auto ro = store::open_readonly(path);
  ASSERT_TRUE(ro.ok());
  const std::string events = testutil::scalar(
      ro->raw(), "SELECT group_concat(kind || '|' || text, char(10)) FROM (SELECT kind, text FROM events ORDER BY id)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(events, m,
                               std::regex("info\\|Speichern wieder möglich – [0-9]+ s lang fehlgeschlagen: "
                                          "constraint failed\n"
                                          "gap\\|Aufzeichnungslücke: ([0-9]+) Telegramme und 0 weitere Einträge "
                                          "nicht gespeichert \\(Warteschlange voll\\)")))
      << events;
  const int64_t refused = std::stoll(m[1]);
  const int64_t stored = rows_in(path, "telegrams");
  EXPECT_EQ(stored + refused, kSent);  // nothing went without a trace
  EXPECT_GE(refused, kSent - 5001 - 50);
  EXPECT_EQ(health->refused_telegrams.load(), 0u);  // taken over by the event
}

TEST(WriterStart, RunsDetachedAndReportsItsEnd) {
  testutil::TempDir dir;
  auto r = writer::start(dir / "plant/collector.db", {.batch_delay = 1ms});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  auto rx = r->live.subscribe();
  r->tx.send(tel(5));
  ASSERT_EQ(rx.recv_for(20s).kind, LiveRecv::item);
  auto done = r->done;
  { auto gone = std::move(r->tx); }
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(writer::start(dir / "plant").ok());  // a folder is no database
}
