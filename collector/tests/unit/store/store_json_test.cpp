// JSON forms of the store's records: value forms in key order, the direct text forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/store.hpp"
#include "store/store_test_util.hpp"

using nlohmann::json;

namespace {
// Leaves `sm` and `rep` at their defaults, which the expected texts below show as null and false,
// so a test changes only the fields it is about.
store::TelJson row(int64_t id, double t) {
  store::TelJson r;
  r.id = id;
  r.t = t;
  r.s = "1.1.1";
  r.d = "1/2/3";
  r.a = "W";
  r.raw = "0c";
  r.hop = 6;
  r.g = true;
  return r;
}
}  // namespace

TEST(StoreJson, LiveBatchKeepsDeclarationOrder) {
  auto a = row(1, 1700000000123.456);
  // A whole number of milliseconds must still print with ".0", so that the member reads as a
  // floating-point number in each row.
  auto b = row(2, 1700000000124.0);
  b.sm = 33;
  b.raw = "";
  b.rep = true;
  b.g = false;
  b.d = "0.10.3";
  // The text is compared byte for byte: the members keep the order `id`, `t`, `s`, and so on, and
  // an unset `sm` is written as null rather than left out.
  EXPECT_EQ(store::TelJson::batch_to_text({a, b}),
            R"([{"id":1,"t":1700000000123.456,"s":"1.1.1","d":"1/2/3","a":"W","raw":"0c","sm":null,"hop":6,"rep":false,"g":true},)"
            R"({"id":2,"t":1700000000124.0,"s":"1.1.1","d":"0.10.3","a":"W","raw":"","sm":33,"hop":6,"rep":true,"g":false}])");
  EXPECT_EQ(store::TelJson::batch_to_text({}), "[]");
}

// An nlohmann::json object keeps its members sorted by key, so the value form starts with "a"
// where the direct text starts with "id".
TEST(StoreJson, ValueFormsOrderMembersByKey) {
  auto r = row(7, 1.5);
  EXPECT_EQ(store::TelJson::list_to_json({r}).dump(),
            R"([{"a":"W","d":"1/2/3","g":true,"hop":6,"id":7,"raw":"0c","rep":false,"s":"1.1.1","sm":null,"t":1.5}])");

  store::EventJson e{12.5, "gap", "Lücke"};
  EXPECT_EQ(store::EventJson::list_to_json({e}).dump(), R"([{"kind":"gap","t":12.5,"text":"Lücke"}])");

  // `label`, `client`, `error` and `tunnel_pa` stay unset and must appear as null. `t` is assigned
  // the integer 1 but dumps as 1.0.
  store::SentJson s;
  s.t = 1;
  s.ga = "1/2/3";
  s.kind = "write";
  s.data = "01";
  s.ok = true;
  EXPECT_EQ(store::SentJson::list_to_json({s}).dump(),
            R"([{"client":null,"confirmed":false,"data":"01","error":null,"ga":"1/2/3","kind":"write",)"
            R"("label":null,"ok":true,"t":1.0,"tunnel_pa":null}])");

  store::DbStats st;
  EXPECT_EQ(st.to_json().dump(), R"({"count":0,"first_ms":null,"last_ms":null,"max_id":0,"size_bytes":0})");
  st = {3, 1.5, 2.25, 9, 4096};
  EXPECT_EQ(st.to_json().dump(), R"({"count":3,"first_ms":1.5,"last_ms":2.25,"max_id":9,"size_bytes":4096})");
}

TEST(StoreJson, SyncRowsAreArraysInColumnOrder) {
  // The array carries no names, so a reader depends on position alone. The addresses are plain
  // numbers here: 0x1101 gives 4353 and 0x0A03 gives 2563.
  store::TelSyncRow t{5, 1700000000123456, 2, 0x1101, 0x0A03, 1, 2, std::nullopt, "0c", 6, 0, "2900"};
  EXPECT_EQ(json(t).dump(), R"([5,1700000000123456,2,4353,2563,1,2,null,"0c",6,0,"2900"])");
  store::EventSyncRow e{3, 42, "info", "x"};
  EXPECT_EQ(json(std::vector<store::EventSyncRow>{e}).dump(), R"([[3,42,"info","x"]])");
}

// The direct history text must read exactly as the JSON value of the same rows would dump
// (for every time a recording can carry; far beyond, the two number writers differ in form only).
TEST(StoreJson, ListTextEqualsValueDump) {
  std::vector<store::TelJson> rows;
  const double times[] = {0.0, 0.001, 1700000000123.456, 1700000000123.0, 4102444800000.5, 123456789.125};
  int64_t id = 1;
  for (double t : times) {
    auto r = row(id++, t);
    // `id` was already advanced by the call above, so the first row is tested with 2: `sm` null,
    // `hop` 0. The values 2 to 7 produce all four combinations of set and null, for example 3
    // gives `sm` 63 with `hop` null, and 6 gives null for both.
    r.sm = (id % 2) ? std::optional<uint8_t>(63) : std::nullopt;
    r.hop = (id % 3) ? std::optional<uint8_t>(0) : std::nullopt;
    r.s = "say \"hi\"\\\n\x01";  // escaping, should such text ever appear
    rows.push_back(r);
  }
  EXPECT_EQ(store::TelJson::list_to_text(rows), store::TelJson::list_to_json(rows).dump());
  EXPECT_EQ(store::TelJson::list_to_text({}), "[]");
}

TEST(StoreJson, TimesReadBackExactly) {
  for (int64_t us : {int64_t{1700000000123456}, int64_t{1}, int64_t{999}, int64_t{1700000000000000},
                     int64_t{4102444800999999}}) {
    auto r = store::to_json(1, us, testutil::telegram());
    auto text = store::TelJson::batch_to_text({r});
    auto back = json::parse(text)[0]["t"].get<double>();
    // Exact equality of doubles is intended: the text must carry enough digits that
    // 1700000000123456 µs comes back as the same double as 1700000000123.456 ms.
    EXPECT_EQ(back, static_cast<double>(us) / 1000.0) << text;
  }
}

TEST(StoreJson, HistoryTextMatchesRowsRead) {
  testutil::TempDir dir;
  auto db = store::open(dir / "collector.db");
  ASSERT_TRUE(db.ok());
  for (int i = 0; i < 20; ++i) {
    auto t = testutil::telegram(static_cast<uint8_t>(i), static_cast<uint16_t>(0x0A00 + i));
    if (i % 4 == 0) t.data.clear();
    ASSERT_TRUE(store::insert(*db, 1700000000000000 + i * 1001, t).ok());
  }
  // Row i has id i + 1 and lies i * 1001 µs after the start, so the time bound first admits i = 5,
  // id 6. Ids 6 to 20 qualify and the limit cuts them to 6 to 15.
  auto rows = store::read_since(*db, 3, 1700000000005005, 10);
  auto text = store::read_since_text(*db, 3, 1700000000005005, 10);
  ASSERT_TRUE(rows.ok() && text.ok());
  EXPECT_EQ(rows->size(), 10u);
  EXPECT_EQ(*text, store::TelJson::list_to_json(*rows).dump());

  // Streamed in small pieces: the same text; empty results still make a complete array.
  for (int64_t since : {int64_t{3}, int64_t{1000}}) {
    // The stream takes the connection over, so each pass opens its own. No id is above 1000, which
    // makes the second pass the empty result.
    auto ro = store::open_readonly(dir / "collector.db");
    ASSERT_TRUE(ro.ok());
    auto stream = store::read_since_stream(std::move(*ro), since, 1700000000005005, 10, 64);
    ASSERT_TRUE(stream.ok());
    std::string streamed;
    // Starts at 1 to include the call that returns false and ends the loop.
    int pieces = 1;
    while ((*stream)(streamed)) ++pieces;
    EXPECT_FALSE((*stream)(streamed));  // nothing after the end
    EXPECT_EQ(streamed, *store::read_since_text(*db, since, 1700000000005005, 10));
    if (since == 3) {
      EXPECT_GT(pieces, 5);
    }
  }
  auto ro = store::open_readonly(dir / "collector.db");
  ASSERT_TRUE(store::exec(*db, "DROP TABLE telegrams").ok());
  // The missing table is reported when the stream is created, not by its first piece.
  EXPECT_FALSE(store::read_since_stream(std::move(*ro), 0, 0, 10).ok());
}
