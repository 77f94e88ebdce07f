// Counting the telegrams of a plant exactly without reading every row on each call.
//
// Rows enter `telegrams` only by insertion with the next row id (one past the highest), and leave
// only all together (a plant reset) or with the whole file (import, deletion). So as long as the
// file is the same and the rows at the first and last id counted last time are still there with
// the same receive times, none of the rows counted then has gone or come back: the count is the
// earlier one plus the rows past the earlier last id. A reset starts the ids afresh with new
// times, which breaks that check, and the next call counts everything again.
#include <sys/stat.h>

#include <array>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "store/sql.hpp"

namespace store {
namespace {

using namespace sql;

constexpr const char* kEnds = "SELECT (SELECT MIN(id) FROM telegrams), (SELECT MAX(id) FROM telegrams)";
constexpr const char* kTsAt = "SELECT ts FROM telegrams WHERE id=?1";
constexpr const char* kCountAfter = "SELECT COUNT(*) FROM telegrams WHERE id>?1";
constexpr const char* kCountAll = "SELECT COUNT(*) FROM telegrams";
constexpr const char* kCacheSize = "PRAGMA cache_size";

// What the last count of one file saw.
struct Mark {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t first_id = 0, first_ts = 0;
  int64_t last_id = 0, last_ts = 0;
  int64_t count = 0;
};

std::mutex marks_m;
std::map<std::string, Mark> marks;  // by database path, one per plant
constexpr size_t kMaxMarks = 1024;

// Runs a statement with optional int64 parameters; the int64 columns of its one row (a NULL
// column as nothing). Nothing at all when it fails or gives no row.
template <size_t N>
std::optional<std::array<std::optional<int64_t>, N>> row(Db& db, const char* sql,
                                                         std::initializer_list<int64_t> args = {}) {
  auto st = prepare(db, sql);
  if (!st) return std::nullopt;
  int i = 1;
  for (int64_t a : args) bind(st->get(), i++, a);
  if (sqlite3_step(st->get()) != SQLITE_ROW) return std::nullopt;
  std::array<std::optional<int64_t>, N> out;
  for (size_t c = 0; c < N; ++c)
    if (sqlite3_column_type(st->get(), static_cast<int>(c)) != SQLITE_NULL)
      out[c] = sqlite3_column_int64(st->get(), static_cast<int>(c));
  return out;
}

std::optional<int64_t> ts_at(Db& db, int64_t id) {
  auto r = row<1>(db, kTsAt, {id});
  return r ? (*r)[0] : std::nullopt;
}

// The full count reads every page of the smallest index once. A tiny page cache keeps the few
// buffers it reads into warm in the processor's cache; the default one only makes it slower.
std::optional<int64_t> count_all(Db& db) {
  auto cache = row<1>(db, kCacheSize);
  (void)exec(db, "PRAGMA cache_size=16");
  auto n = row<1>(db, kCountAll);
  if (cache && (*cache)[0]) (void)exec(db, ("PRAGMA cache_size=" + std::to_string(*(*cache)[0])).c_str());
  return n ? (*n)[0] : std::nullopt;
}

}  // namespace

std::optional<int64_t> count_telegrams(Db& db, const std::filesystem::path& path) {
  auto ends = row<2>(db, kEnds);
  if (!ends) return std::nullopt;
  const std::string key = path.string();
  auto [first, last] = *ends;
  if (!first || !last) {
    std::lock_guard lk(marks_m);
    marks.erase(key);
    return 0;
  }
  Mark now;
  struct stat st {};
  const bool known = ::stat(key.c_str(), &st) == 0;
  now.dev = st.st_dev;
  now.ino = st.st_ino;
  now.first_id = *first;
  now.last_id = *last;
  auto first_ts = ts_at(db, *first), last_ts = ts_at(db, *last);
  if (!first_ts || !last_ts) return count_all(db);
  now.first_ts = *first_ts;
  now.last_ts = *last_ts;

  std::optional<Mark> before;
  if (known) {
    std::lock_guard lk(marks_m);
    if (auto it = marks.find(key); it != marks.end()) before = it->second;
  }
  std::optional<int64_t> n;
  if (before && before->dev == now.dev && before->ino == now.ino && before->first_id == now.first_id &&
      before->first_ts == now.first_ts && before->last_id <= now.last_id &&
      ts_at(db, before->last_id) == std::optional<int64_t>(before->last_ts)) {
    if (auto added = row<1>(db, kCountAfter, {before->last_id}); added && (*added)[0])
      n = before->count + *(*added)[0];
  } else {
    n = count_all(db);
  }
  if (n && known) {
    now.count = *n;
    std::lock_guard lk(marks_m);
    if (marks.size() >= kMaxMarks) marks.clear();
    marks[key] = now;
  }
  return n;
}

}  // namespace store
