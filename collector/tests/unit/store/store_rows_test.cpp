// Row operations of the store: telegrams written and read back, meta, events, sent log, acks.
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/store_test_util.hpp"

using testutil::scalar;

namespace {

// `dir` is declared before `db`, so the database handle is destroyed first and the folder is
// removed after it. Opening happens in SetUp because ASSERT macros return from the function and
// cannot be used in a constructor.
struct StoreRows : ::testing::Test {
  testutil::TempDir dir;
  store::Db db;
  void SetUp() override {
    auto r = store::open(dir / "collector.db");
    ASSERT_TRUE(r.ok()) << r.error().chain();
    db = std::move(*r);
  }
  // A failed ASSERT leaves only this helper; the test is marked as failed but carries on with its
  // next line.
  void sql(const std::string& s) { ASSERT_TRUE(store::exec(db, s.c_str()).ok()) << s; }
};

struct TelCase {
  const char* name;
  knxip::Telegram t;
  // Expected row as the page sees it (live and from history, hop aside).
  const char* s;
  const char* d;
  const char* a;
  const char* raw;
  std::optional<uint8_t> sm;
  // Kept apart from `raw` because an empty payload reads as "" there, while the column itself
  // holds NULL.
  const char* data_col;  // typeof(data) in the table
};

std::vector<TelCase> tel_cases() {
  using T = knxip::Telegram;
  // Applies one change to a fresh default telegram, so each case differs from the plain group
  // write only in what its lambda sets.
  auto with = [](auto f) {
    T t = testutil::telegram();
    f(t);
    return t;
  };
  // The same 16 bits read differently by destination type: 0x0A03 is 1/2/3 as a group address (5,
  // 3 and 8 bits) and 0.10.3 as an individual one (4, 4 and 8 bits). APCI 0, 1 and 2 give R, A and
  // W; the other values here, 0x13 and 0xFFFF, give X.
  return {
      {"group write", testutil::telegram(0x0C), "1.1.1", "1/2/3", "W", "0c", std::nullopt, "blob"},
      {"individual destination", with([](T& t) { t.is_group = false; }), "1.1.1", "0.10.3", "W", "01",
       std::nullopt, "blob"},
      {"small value, empty payload", with([](T& t) { t.data.clear(); t.small = 0x21; t.apci = 1; }),
       "1.1.1", "1/2/3", "A", "", uint8_t{0x21}, "null"},
      {"read", with([](T& t) { t.data.clear(); t.apci = 0; }), "1.1.1", "1/2/3", "R", "", std::nullopt,
       "null"},
      {"no APCI", with([](T& t) { t.data.clear(); t.apci = 0xFFFF; }), "1.1.1", "1/2/3", "X", "",
       std::nullopt, "null"},
      {"other service", with([](T& t) { t.apci = 0x13; t.data = {0xAB, 0xCD}; }), "1.1.1", "1/2/3", "X",
       "abcd", std::nullopt, "blob"},
      {"extreme addresses", with([](T& t) { t.src = 0xFFFF; t.dst = 0xFFFF; }), "15.15.255", "31/7/255",
       "W", "01", std::nullopt, "blob"},
  };
}

}  // namespace

TEST_F(StoreRows, TelegramsReadBackAsStoredAndAsLive) {
  int64_t ts = 1700000000123456;
  for (const auto& c : tel_cases()) {
    SCOPED_TRACE(c.name);
    auto id = store::insert(db, ts, c.t);
    ASSERT_TRUE(id.ok()) << id.error().chain();
    const auto live = store::to_json(*id, ts, c.t);
    // The id bound is exclusive, so asking for ids above `*id - 1` with limit 1 returns just the
    // row written above.
    auto back = store::read_since(db, *id - 1, 0, 1);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->size(), 1u);
    const auto& r = back->front();
    // The same checks run on the form built from memory and on the row read from the table, so the
    // two paths cannot drift apart unnoticed.
    for (const auto* row : {&live, &r}) {
      EXPECT_EQ(row->id, *id);
      // Stored microseconds become milliseconds with a fraction: 1700000000123456 / 1000.
      EXPECT_EQ(row->t, 1700000000123.456);
      EXPECT_EQ(row->s, c.s);
      EXPECT_EQ(row->d, c.d);
      EXPECT_EQ(row->a, c.a);
      EXPECT_EQ(row->raw, c.raw);
      EXPECT_EQ(row->sm, c.sm);
      EXPECT_EQ(row->hop, uint8_t{6});
      EXPECT_EQ(row->g, c.t.is_group);
      EXPECT_EQ(row->rep, c.t.repeated);
    }
    EXPECT_EQ(scalar(db.raw(), "SELECT typeof(data) FROM telegrams WHERE id=" + std::to_string(*id)),
              c.data_col);
  }
  // The whole frame is kept; an empty frame is an empty blob, not NULL.
  auto empty = testutil::telegram();
  empty.raw.clear();
  auto id = store::insert(db, ts, empty);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(scalar(db.raw(), "SELECT typeof(raw) || length(raw) FROM telegrams WHERE id=" +
                                 std::to_string(*id)),
            "blob0");
  // The first row is the "group write" case, whose frame ends in its value 0x0C. The sync form
  // carries all twelve bytes as lowercase hex.
  auto sync = store::sync_since(db, 0, 1);
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(sync->front().raw, "2900bce011010a030200800c");
}

TEST_F(StoreRows, ReadSinceFiltersByIdAndTime) {
  // Row i gets id i and time i * 1000, so the expected ids can be read straight from the bounds.
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(store::insert(db, i * 1000, testutil::telegram()).ok());
  auto ids = [&](int64_t since, int64_t from, int64_t limit) {
    std::vector<int64_t> out;
    auto rows = store::read_since(db, since, from, limit);
    for (auto& r : *rows) out.push_back(r.id);
    return out;
  };
  // The id bound excludes 7 itself, whereas the time bound below includes 9000. With a limit, the
  // lowest matching ids are returned.
  EXPECT_EQ(ids(7, 0, 100), (std::vector<int64_t>{8, 9, 10}));
  EXPECT_EQ(ids(0, 9000, 100), (std::vector<int64_t>{9, 10}));
  EXPECT_EQ(ids(2, 0, 2), (std::vector<int64_t>{3, 4}));
  EXPECT_TRUE(ids(0, 0, 0).empty());
}

TEST_F(StoreRows, RowsThatDoNotFitAreSkipped) {
  // SQLite column types are affinities rather than checks, so all seven rows are stored as given:
  // 70000 stays in `src`, 'text' stays text in the blob column and 2.5 stays a real number. The
  // range and type checks therefore have to happen on reading.
  sql("INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) VALUES"
      "(1,1,1,1,1,2,NULL,NULL,NULL,0,NULL),"       // 1 fits: hop NULL
      "(2,1,70000,1,1,2,NULL,NULL,6,0,NULL),"      // 2 src out of range
      "(3,1,1,1,1,2,300,NULL,6,0,NULL),"           // 3 small out of range
      "(4,1,1,1,1,2,NULL,'text',6,0,NULL),"        // 4 data of the wrong type
      "(5,1,1,1,1,-1,NULL,NULL,6,0,NULL),"         // 5 apci negative
      "(6,1,1,1,1,2,NULL,NULL,6,2.5,NULL),"        // 6 rep not an integer
      "(7,1,1,1,1,2,NULL,x'01',6,1,x'ff')");       // 7 fits
  auto rows = store::read_since(db, 0, 0, 100);
  // A row that does not fit is left out without failing the read, and the rows after it still
  // arrive.
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, 1);
  EXPECT_EQ((*rows)[0].hop, std::nullopt);
  EXPECT_EQ((*rows)[1].id, 7);
  EXPECT_TRUE((*rows)[1].rep);

  // The sync read applies the same filter. It turns NULL in `data` and `raw` into "", so NULL and
  // an empty blob look alike in this form.
  auto sync = store::sync_since(db, 0, 100);
  ASSERT_TRUE(sync.ok());
  ASSERT_EQ(sync->size(), 2u);
  EXPECT_EQ((*sync)[0].data, "");
  EXPECT_EQ((*sync)[0].raw, "");
  EXPECT_EQ((*sync)[1].data, "01");
  EXPECT_EQ((*sync)[1].raw, "ff");
  EXPECT_EQ((*sync)[1].rep, 1);
}

TEST_F(StoreRows, RangeReadsFailOnlyWhenTheQueryCannotRun) {
  sql("DROP TABLE telegrams");
  EXPECT_FALSE(store::read_since(db, 0, 0, 10).ok());
  EXPECT_FALSE(store::read_since_text(db, 0, 0, 10).ok());
  EXPECT_FALSE(store::sync_since(db, 0, 10).ok());
  sql("DROP TABLE events");
  sql("DROP TABLE sent");
  EXPECT_FALSE(store::events_since(db, 0, 10).ok());
  // These two return plain lists with no room for an error, so a query that cannot run looks like
  // an empty table.
  EXPECT_TRUE(store::recent_events(db, 10).empty());
  EXPECT_TRUE(store::recent_sent(db, 10).empty());
  EXPECT_FALSE(store::event(db, "info", "x").ok());  // reported; callers may ignore it
}

TEST_F(StoreRows, LimitsAreClampedNeverUnbounded) {
  // One row more than any read may return.
  sql("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<" +
      std::to_string(store::kMaxRows + 1) + ") INSERT INTO events(ts,kind,text) SELECT x,'k','' FROM n");
  // SQLite takes a negative LIMIT as no limit at all, so passing these values through would return
  // the whole table.
  for (int64_t limit : {int64_t{-1}, INT64_MIN}) {
    EXPECT_TRUE(store::events_since(db, 0, limit)->empty());
    EXPECT_TRUE(store::recent_events(db, limit).empty());
  }
  // The table holds `kMaxRows` + 1 rows, so a result of exactly `kMaxRows` shows that the cap was
  // applied and not that the rows ran out.
  EXPECT_EQ(store::events_since(db, 0, INT64_MAX)->size(), static_cast<size_t>(store::kMaxRows));
  EXPECT_EQ(store::recent_events(db, store::kMaxRows + 5).size(), static_cast<size_t>(store::kMaxRows));
}

TEST_F(StoreRows, IdsStartAgainAfterTheTableWasEmptied) {
  ASSERT_EQ(*store::insert(db, 1, testutil::telegram()), 1);
  ASSERT_EQ(*store::insert(db, 2, testutil::telegram()), 2);
  sql("DELETE FROM telegrams");
  // SQLite gives out the highest existing id plus one, and 1 for an empty table. A reader still
  // asking for ids above 2 would not get this row.
  EXPECT_EQ(*store::insert(db, 3, testutil::telegram()), 1);
}

TEST_F(StoreRows, MetaValues) {
  EXPECT_EQ(store::get_meta(db, "missing"), std::nullopt);
  // x'35' is the character 5 stored as a blob: the storage type decides, not whether the bytes
  // would be readable as text.
  sql("INSERT INTO meta(key,value) VALUES('nullvalue', NULL), ('blob', x'35')");
  EXPECT_EQ(store::get_meta(db, "nullvalue"), std::nullopt);
  EXPECT_EQ(store::get_meta(db, "blob"), std::nullopt);  // only text values count
  EXPECT_TRUE(store::set_meta(db, "k", "a").ok());
  EXPECT_TRUE(store::set_meta(db, "k", "b").ok());
  EXPECT_EQ(store::get_meta(db, "k"), "b");
  // The second write replaced the value in place and added no second row.
  EXPECT_EQ(testutil::count(db.raw(), "meta WHERE key='k'"), 1);
}

TEST_F(StoreRows, AcksCountPerMinute) {
  struct {
    int64_t ts;
    // 0 counts as ack, 1 as nack and 2 as busy. The entry with 3 is accepted but changes no
    // counter, so minute 1 stays at 2/0/0.
    uint8_t code;
  } acks[] = {{60000000, 0}, {60000000 + 5, 0}, {59999999, 1}, {120000000, 2}, {60000000, 3}};
  for (auto a : acks) EXPECT_TRUE(store::count_ack(db, a.ts, a.code).ok());
  // The minute is the time divided by 60000000 and rounded down: 59999999 falls in minute 0, while
  // 60000000 and 60000005 share minute 1.
  EXPECT_EQ(scalar(db.raw(), "SELECT group_concat(minute||':'||ack||'/'||nack||'/'||busy, ' ') "
                             "FROM (SELECT * FROM acks ORDER BY minute)"),
            "0:0/1/0 1:2/0/0 2:0/0/1");
}

TEST_F(StoreRows, EventsAndSentLogNewestFirst) {
  int64_t before = store::now_us();
  ASSERT_TRUE(store::event(db, "connect", "verbunden").ok());
  // Written second but with a far older time, 42 ms after the epoch. It still comes first below,
  // so "newest" means last inserted, not latest time.
  ASSERT_TRUE(store::event_at(db, 42000, "gap", "Lücke").ok());
  auto ev = store::recent_events(db, 10);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, "gap");
  EXPECT_EQ(ev[0].t, 42.0);
  EXPECT_EQ(ev[1].text, "verbunden");
  // The first event takes its time from the clock, so only a lower bound can be checked.
  EXPECT_GE(ev[1].t, before / 1000.0);
  auto sync = store::events_since(db, 1, 10);
  ASSERT_TRUE(sync.ok());
  ASSERT_EQ(sync->size(), 1u);
  EXPECT_EQ((*sync)[0].id, 2);
  EXPECT_EQ((*sync)[0].ts, 42000);

  ASSERT_TRUE(store::log_sent(db, "1/2/3", "write", "01", "Licht", true, false, "1.1.250",
                              std::string("keine Bestätigung"), "127.0.0.1").ok());
  // An empty string and no value are different: `data` given as "" reads back as "", and the
  // absent error as no value.
  ASSERT_TRUE(store::log_sent(db, "1/2/4", "read", "", "", false, false, "", std::nullopt, "").ok());
  // The columns left out become NULL and must read back as no value. The old time of 1000 µs again
  // does not move the row from the front.
  sql("INSERT INTO sent(ts,ga,kind,ok,confirmed) VALUES(1000,'1/2/5','read',1,1)");
  auto sent = store::recent_sent(db, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].ga, "1/2/5");
  EXPECT_EQ(sent[0].t, 1.0);
  EXPECT_EQ(sent[0].data, std::nullopt);
  EXPECT_EQ(sent[0].client, std::nullopt);
  EXPECT_TRUE(sent[0].ok && sent[0].confirmed);
  EXPECT_EQ(sent[1].error, std::nullopt);
  EXPECT_EQ(sent[1].data, "");
  // With room for all three rows, the first one logged is last. It was sent but not confirmed, and
  // keeps its error text.
  auto all = store::recent_sent(db, 10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].error, "keine Bestätigung");
  EXPECT_EQ(all[2].tunnel_pa, "1.1.250");
  EXPECT_FALSE(all[2].confirmed);
}
