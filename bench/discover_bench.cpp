// Discovery without the network: building the list of hosts a search asks, and reading answers.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "knx/discover.hpp"

namespace {

// Three interface networks, a stored interface, the eight built-in and two named networks:
// 14 networks, 3,557 hosts.
void BM_plan(benchmark::State& state) {
  const std::vector<discover::Ipv4> ifs = {{127, 0, 0, 1}, {192, 168, 50, 20}, {10, 8, 0, 3}, {172, 20, 1, 9}};
  for (auto _ : state) {
    auto p = discover::plan("192.168.99.7,192.168.50.40", "10.20.30.0/24, 10.20.31", ifs, "10.1.2.3");
    benchmark::DoNotOptimize(p.targets.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_plan);

knxip::Bytes description_response(uint8_t host) {
  knxip::Bytes dibs = {0x36, 0x01, 0x02, 0x00, 0x11, host, 0x00, 0x00, 0x00, 0xFA, 0x12, 0x34,
                       0x56, host, 0xE0, 0x00, 0x17, 0x0C, 0x02, 0x00, 0xC0, 0xA8, 0x01, host};
  dibs.resize(54, 'k');
  for (uint8_t b : {0x06, 0x02, 0x04, 0x02, 0x05, 0x01}) dibs.push_back(b);
  return knxip::frame(knxip::DESCRIPTION_RESPONSE, dibs);
}

// 200 answering devices collected into the answer (duplicates of each arrive too).
void BM_collect_answers(benchmark::State& state) {
  std::vector<knxip::Bytes> answers;
  for (int i = 1; i <= 200; ++i) answers.push_back(description_response(static_cast<uint8_t>(i)));
  for (auto _ : state) {
    discover::Found found;
    for (int round = 0; round < 2; ++round)
      for (size_t i = 0; i < answers.size(); ++i)
        if (auto d = discover::device_from(answers[i], {{10, 0, 0, static_cast<uint8_t>(i + 1)}, 3671}))
          found.add(std::move(*d));
    benchmark::DoNotOptimize(found.answer({{10, 0, 0}}).size());
  }
  state.SetItemsProcessed(state.iterations() * 400);
}
BENCHMARK(BM_collect_answers);

}  // namespace

BENCHMARK_MAIN();
