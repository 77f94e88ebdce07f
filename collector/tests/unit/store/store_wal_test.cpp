// A connection that takes over the checkpoints of the write-ahead log: commits only count pages.
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/store_test_util.hpp"

namespace {
void insert_rows(store::Db& db, int n) {
  ASSERT_TRUE(store::exec(db, "BEGIN").ok());
  for (int i = 0; i < n; ++i) ASSERT_TRUE(store::insert(db, i, testutil::telegram(uint8_t(i), uint16_t(i))).ok());
  ASSERT_TRUE(store::exec(db, "COMMIT").ok());
}
}  // namespace

TEST(StoreWal, OwnCheckpointsLetTheLogGrowUntilAsked) {
  testutil::TempDir dir;
  auto db = store::open(dir / "collector.db");
  ASSERT_TRUE(db.ok());
  store::own_checkpoints(*db);
  int last = 0;
  for (int round = 0; round < 12; ++round) {  // past SQLite's own 1000-page threshold
    insert_rows(*db, 2000);
    ASSERT_GT(store::wal_pages(*db), last) << "the log was checkpointed without being asked";
    last = store::wal_pages(*db);
  }
  ASSERT_GT(last, 1000);
  auto before = std::filesystem::file_size(dir / "collector.db");
  ASSERT_TRUE(store::checkpoint(*db).ok());
  EXPECT_GT(std::filesystem::file_size(dir / "collector.db"), before);  // pages copied home
  insert_rows(*db, 10);
  EXPECT_LT(store::wal_pages(*db), 100);  // the log starts again from its beginning
}
