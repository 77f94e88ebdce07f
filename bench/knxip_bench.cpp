// Frame codec speed: cEMI frames parsed per second on one core, and heap allocations per frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "knxip/knxip.hpp"

// Counts every heap allocation of the process, so the benchmarks can report allocations per frame.
namespace {
std::atomic<std::size_t> g_allocs{0};
}
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using knxip::Bytes;

// Bus traffic as it arrives: group writes with 6-bit values and with data bytes, reads, and
// busmonitor frames with additional information (captured from knxd).
const Bytes kMix[] = {
    {0x29, 0x00, 0xBC, 0xD0, 0x00, 0x03, 0x0A, 0x03, 0x01, 0x00, 0x81},
    {0x29, 0x00, 0xBC, 0xD0, 0x00, 0x04, 0x0A, 0x03, 0x03, 0x00, 0x80, 0x0C, 0x1A},
    {0x29, 0x00, 0xBC, 0xD0, 0x00, 0x05, 0x0A, 0x03, 0x01, 0x00, 0x00},
    {0x2B, 0x07, 0x03, 0x01, 0x02, 0x04, 0x02, 0x7C, 0x2C, 0xBC, 0x00, 0x08, 0x0A, 0x03, 0xE3, 0x00,
     0x80, 0x0C, 0x1A, 0x37},
};

// Runs fn over the frames in turn and reports frames per second and allocations per frame.
template <class Frames, class Fn>
void run(benchmark::State& state, const Frames& frames, Fn fn) {
  std::size_t i = 0;
  const std::size_t before = g_allocs.load();
  for (auto _ : state) {
    auto r = fn(frames[i]);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % std::size(frames);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
}

void BM_parse_cemi(benchmark::State& state) {
  run(state, kMix, [](const Bytes& f) { return knxip::parse_cemi(f); });
}
BENCHMARK(BM_parse_cemi);

// The tunnel's whole receive path: header test, connection header, cEMI.
void BM_tunnelling_request_to_telegram(benchmark::State& state) {
  std::vector<Bytes> datagrams;
  for (const auto& c : kMix) datagrams.push_back(knxip::tunnelling_request(1, 0, c));
  run(state, datagrams, [](const Bytes& d) {
    const auto f = knxip::parse_frame(d);
    const auto t = knxip::parse_tunnelling_request(f->body);
    return knxip::parse_cemi(t->cemi);
  });
}
BENCHMARK(BM_tunnelling_request_to_telegram);

void BM_group_request(benchmark::State& state) {
  const knxip::GroupValue v = knxip::GroupValue::Bytes{{0x0C, 0x1A}};
  for (auto _ : state) benchmark::DoNotOptimize(knxip::group_request(0x0A03, v));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_group_request);

}  // namespace

BENCHMARK_MAIN();
