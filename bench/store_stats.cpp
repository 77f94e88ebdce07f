// Database statistics on a plant with 3,000,000 telegrams: the scalar sub-query form that the
// status document uses, beside the single aggregate statement that scans the whole table.
// Each call opens its own read-only connection, as a request does.
#include <benchmark/benchmark.h>

#include "store_bench_util.hpp"

namespace {

constexpr int64_t kRows = 3'000'000;

void BM_Stats(benchmark::State& state) {
  auto path = benchutil::big_db(kRows);
  for (auto _ : state) {
    auto db = store::open_readonly(path);
    auto st = store::stats(*db, path);
    if (st.count != kRows) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Stats)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_StatsFullScan(benchmark::State& state) {
  auto path = benchutil::big_db(kRows);
  for (auto _ : state) {
    auto db = store::open_readonly(path);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db->raw(), "SELECT COUNT(*), MIN(ts), MAX(ts), COALESCE(MAX(id),0) FROM telegrams", -1,
                       &st, nullptr);
    if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int64(st, 0) != kRows) state.SkipWithError("wrong count");
    sqlite3_finalize(st);
  }
}
BENCHMARK(BM_StatsFullScan)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
