// Writer throughput: telegrams per second through the capture channel into a plant database,
// beside a bare loop of the same prepared insert in one transaction, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "store_bench_util.hpp"
#include "store/writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<knxip::Telegram> traffic(int64_t n) {
  std::vector<knxip::Telegram> v;
  v.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v.push_back(benchutil::telegram(i));
  return v;
}

// The floor: one transaction, one prepared insert per telegram, nothing else.
double bare_loop(const std::filesystem::path& p, const std::vector<knxip::Telegram>& tels) {
  benchutil::remove_db(p);
  auto db = store::open(p);
  (void)store::exec(*db, writer::kWriterCachePragma);  // the writer's connection settings
  auto t0 = Clock::now();
  (void)store::exec(*db, "BEGIN IMMEDIATE");
  int64_t ts = 1700000000000000;
  for (const auto& t : tels)
    if (!store::insert(*db, ts++, t)) std::abort();
  (void)store::exec(*db, "COMMIT");
  return seconds_since(t0);
}

// The same loop committing every 5001 rows as the writer does, but with SQLite's own checkpoints
// inside the commits (for comparison with the writer's own checkpointing).
double batched_loop(const std::filesystem::path& p, const std::vector<knxip::Telegram>& tels) {
  benchutil::remove_db(p);
  auto db = store::open(p);
  (void)store::exec(*db, writer::kWriterCachePragma);
  auto t0 = Clock::now();
  int64_t ts = 1700000000000000;
  size_t i = 0;
  while (i < tels.size()) {
    (void)store::exec(*db, "BEGIN IMMEDIATE");
    for (size_t k = 0; k <= writer::kBatchMax && i < tels.size(); ++k, ++i)
      if (!store::insert(*db, ts++, tels[i])) std::abort();
    (void)store::exec(*db, "COMMIT");
  }
  return seconds_since(t0);
}

// The writer: items sent into the capture channel by a producer, stored in batches with their
// live rows formatted and broadcast to one receiver; timed until the writer has stored the last.
double through_writer(const std::filesystem::path& p, std::vector<knxip::Telegram> tels) {
  benchutil::remove_db(p);
  auto db = store::open(p);
  auto [tx, rx] = channel::make<writer::Incoming>();
  writer::LiveSender live(writer::kLiveCapacity);
  auto receiver = live.subscribe();
  std::atomic<bool> stop{false};
  std::thread reader([&] {  // a page that keeps up
    while (!stop) receiver.recv_for(std::chrono::milliseconds(50));
  });
  auto t0 = Clock::now();
  std::thread w(writer::writer, p, std::move(*db), std::move(rx), std::move(live), writer::Timings{}, nullptr);
  int64_t ts = 1700000000000000;
  for (auto& t : tels) tx.send(writer::Incoming{writer::Incoming::Telegram{std::move(t), ts++}});
  { auto gone = std::move(tx); }
  w.join();
  double s = seconds_since(t0);
  stop = true;
  reader.join();
  return s;
}

// Each round runs the three forms one after another on fresh files; the rates come from the best
// round of each (the machine may be shared), the ratio from the two best times.
void BM_WriterVsBareLoop(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto dir = benchutil::scratch();
  double bare = 1e9, writer_s = 1e9, batched = 1e9;
  for (auto _ : state) {
    state.PauseTiming();
    auto tels = traffic(n);
    state.ResumeTiming();
    bare = std::min(bare, bare_loop(dir / "bare.db", tels));
    batched = std::min(batched, batched_loop(dir / "batched.db", tels));
    writer_s = std::min(writer_s, through_writer(dir / "writer.db", std::move(tels)));
  }
  for (auto* f : {"bare.db", "batched.db", "writer.db"}) benchutil::remove_db(dir / f);
  const double rows = static_cast<double>(n);
  state.counters["bare_per_s"] = rows / bare;
  state.counters["batched_per_s"] = rows / batched;
  state.counters["writer_per_s"] = rows / writer_s;
  state.counters["writer_over_bare"] = bare / writer_s;
}
BENCHMARK(BM_WriterVsBareLoop)->Arg(50000)->Arg(500000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
