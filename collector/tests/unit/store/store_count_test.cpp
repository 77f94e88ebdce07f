// The telegram count of the statistics: exact after appends, resets, removed rows and a replaced file.
#include <gtest/gtest.h>

#include "store/store_test_util.hpp"

namespace {

struct Count : ::testing::Test {
  testutil::TempDir dir;
  std::filesystem::path path = dir / "collector.db";
  store::Db db = store::open(path).value();
  int64_t clock = 1'700'000'000'000'000;

  void add(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(store::insert(db, clock += 1000, testutil::telegram()).ok());
  }
  void sql(const std::string& text) { ASSERT_TRUE(store::exec(db, text.c_str()).ok()) << text; }
  // The count as a fresh reader of the file gets it, beside the full count.
  void expect_exact(const char* when) {
    auto reader = store::open_readonly(path);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(store::count_telegrams(*reader, path), testutil::count(db.raw(), "telegrams")) << when;
    EXPECT_EQ(store::stats(*reader, path).count, testutil::count(db.raw(), "telegrams")) << when;
  }
};

TEST_F(Count, FollowsAppends) {
  expect_exact("empty");
  for (int step : {1, 5, 500, 0, 3}) {
    add(step);
    expect_exact("after appending");
  }
}

TEST_F(Count, ResetThenMoreRowsThanBefore) {
  // Earlier ids with a gap, so the old count is less than the old last id.
  for (int id : {1, 2, 3, 50, 51})
    sql("INSERT INTO telegrams(id,ts,kind,src,dst,grp,apci) VALUES(" + std::to_string(id) + "," +
        std::to_string(clock += 1000) + ",1,1,1,1,2)");
  expect_exact("with a gap");
  sql("DELETE FROM telegrams");  // nobody counts in between
  add(80);                        // ids start again at 1 and pass the old last id
  expect_exact("refilled past the old last id");
  sql("DELETE FROM telegrams");
  expect_exact("after the reset");
}

TEST_F(Count, LastRowRemoved) {
  add(10);
  expect_exact("ten");
  sql("DELETE FROM telegrams WHERE id=(SELECT MAX(id) FROM telegrams)");
  expect_exact("last row gone");
  add(2);
  expect_exact("two more");
}

TEST_F(Count, ReplacedFile) {
  add(30);
  expect_exact("thirty");
  auto other = dir / "other.db";
  {
    auto o = store::open(other).value();
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(store::insert(o, clock += 1000, testutil::telegram()).ok());
    ASSERT_TRUE(store::exec(o, "PRAGMA wal_checkpoint(TRUNCATE)").ok());
  }
  db.close();
  std::filesystem::rename(other, path);
  std::filesystem::remove(dir / "collector.db-wal");
  std::filesystem::remove(dir / "collector.db-shm");
  db = store::open(path).value();
  expect_exact("replaced");
}

}  // namespace
