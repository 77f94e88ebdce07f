// A history read of 1,000,000 rows written as TelJson text: rows per second and the peak memory
// the read adds, for the direct text form and for the JSON value form.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "store_bench_util.hpp"

namespace {

constexpr int64_t kRows = 1'000'000;

template <class Read>
void run(benchmark::State& state, Read read) {
  auto path = benchutil::big_db(kRows);
  int64_t peak = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const int64_t base = benchutil::current_rss();
    benchutil::reset_peak();
    auto db = store::open_readonly(path);
    bytes = read(*db);  // the text's size; the peak counts the text while it existed
    peak = std::max(peak, benchutil::peak_rss() - base);
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["text_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

// read_since_text: rows go straight from the statement into the answer text.
void BM_ReadText(benchmark::State& state) {
  run(state, [](store::Db& db) { return store::read_since_text(db, 0, 0, kRows)->size(); });
}
BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond)->Iterations(3);

// read_since_stream: the answer leaves in pieces of 1 MiB while the rows are read.
void BM_ReadStream(benchmark::State& state) {
  run(state, [](store::Db& db) {
    auto stream = store::read_since_stream(std::move(db), 0, 0, kRows);
    std::string piece;
    size_t total = 0;
    while ((*stream)(piece)) {
      total += piece.size();  // handed to the socket here
      piece.clear();
    }
    return total + piece.size();
  });
}
BENCHMARK(BM_ReadStream)->Unit(benchmark::kMillisecond)->Iterations(3);

// read_since, then the rows written as text in key order.
void BM_ReadRowsThenText(benchmark::State& state) {
  run(state, [](store::Db& db) {
    return store::TelJson::list_to_text(*store::read_since(db, 0, 0, kRows)).size();
  });
}
BENCHMARK(BM_ReadRowsThenText)->Unit(benchmark::kMillisecond)->Iterations(3);

// read_since, then a JSON value of the rows, dumped.
void BM_ReadRowsJsonValue(benchmark::State& state) {
  run(state, [](store::Db& db) {
    return nlohmann::json{{"rows", store::TelJson::list_to_json(*store::read_since(db, 0, 0, kRows))}}
        .dump()
        .size();
  });
}
BENCHMARK(BM_ReadRowsJsonValue)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
