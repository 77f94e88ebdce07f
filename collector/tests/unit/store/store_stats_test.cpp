// Database statistics: row figures from the telegram table, size from the file and its WAL.
#include <gtest/gtest.h>

#include <fstream>

#include "store/store.hpp"
#include "store/store_test_util.hpp"

namespace {
uint64_t size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}
}  // namespace

TEST(StoreStats, EmptyTableGivesZerosAndNullsButCountsTheFile) {
  testutil::TempDir dir;
  auto path = dir / "collector.db";
  auto db = store::open(path);
  ASSERT_TRUE(db.ok());
  auto st = store::stats(*db, path);
  EXPECT_EQ(st.count, 0);
  EXPECT_EQ(st.first_ms, std::nullopt);
  EXPECT_EQ(st.last_ms, std::nullopt);
  EXPECT_EQ(st.max_id, 0);
  EXPECT_GT(st.size_bytes, 0u);
  EXPECT_EQ(st.size_bytes, size_or_zero(path) + size_or_zero(dir / "collector.db-wal"));
}

TEST(StoreStats, FiguresFromRows) {
  testutil::TempDir dir;
  auto path = dir / "collector.db";
  auto db = store::open(path);
  ASSERT_TRUE(db.ok());
  // Ids and times out of step, so each figure must come from its own column.
  for (int64_t ts : {5000, 1500, 9000250}) ASSERT_TRUE(store::insert(*db, ts, testutil::telegram()).ok());
  ASSERT_TRUE(store::exec(*db, "DELETE FROM telegrams WHERE id=1").ok());
  ASSERT_TRUE(store::insert(*db, 7000, testutil::telegram()).ok());  // id 4
  ASSERT_TRUE(store::exec(*db, "PRAGMA cache_size=-1234").ok());
  auto st = store::stats(*db, path);
  EXPECT_EQ(testutil::scalar(db->raw(), "PRAGMA cache_size"), "-1234");  // the caller's setting stays
  EXPECT_EQ(st.count, 3);
  EXPECT_EQ(st.first_ms, 1.5);
  EXPECT_EQ(st.last_ms, 9000.25);
  EXPECT_EQ(st.max_id, 4);
  EXPECT_GT(size_or_zero(dir / "collector.db-wal"), 0u);
  EXPECT_EQ(st.size_bytes, size_or_zero(path) + size_or_zero(dir / "collector.db-wal"));
}

// The WAL file is the one SQLite writes: the real path of the database plus "-wal", whatever
// the extension and through a symbolic link.
TEST(StoreStats, WalNamedFromTheRealPath) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  auto real = dir / "real/plant.sqlite";
  auto link = dir / "link.db";
  std::filesystem::create_symlink(real, link);
  auto db = store::open(link);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(store::insert(*db, 1, testutil::telegram()).ok());
  auto wal = dir / "real/plant.sqlite-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  auto st = store::stats(*db, link);
  EXPECT_EQ(st.size_bytes, size_or_zero(real) + size_or_zero(wal));
}

TEST(StoreStats, FailingQueryKeepsZerosAndMissingFilesCountNothing) {
  testutil::TempDir dir;
  auto path = dir / "collector.db";
  auto db = store::open(path);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(store::exec(*db, "DROP TABLE telegrams").ok());
  auto st = store::stats(*db, dir / "elsewhere.db");
  EXPECT_EQ(st.count, 0);
  EXPECT_EQ(st.first_ms, std::nullopt);
  EXPECT_EQ(st.max_id, 0);
  EXPECT_EQ(st.size_bytes, 0u);
}
