// Test helper for the crash test of the store: runs a plant writer on the given database and
// feeds it telegrams without end. After every committed batch it prints "committed <last id>".
// The test kills it with SIGKILL at some point and then examines the database.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "store/writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATABASE\n", argv[0]);
    return 2;
  }
  auto running = writer::start(argv[1], {.batch_delay = std::chrono::milliseconds(5)});
  if (!running) {
    std::fprintf(stderr, "%s\n", running.error().chain().c_str());
    return 1;
  }
  auto live = running->live.subscribe();
  // Telegram n carries time n: row id n+1 must hold time n.
  std::thread producer([tx = running->tx] {
    knxip::Telegram t;
    t.raw.assign(40, 0xAB);
    t.data.assign(14, 0xCD);
    t.is_group = true;
    t.apci = 2;
    t.kind = 1;
    for (int64_t n = 0;; ++n) {
      t.dst = static_cast<uint16_t>(n);
      if (!tx.send(writer::Incoming{writer::Incoming::Telegram{t, n}})) return;
      if (n % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (;;) {
    auto r = live.recv_for(std::chrono::seconds(60));
    if (r.kind != broadcast::Recv<writer::LiveBatch>::item) continue;
    std::string line = "committed " + std::to_string(r.value->back().id) + "\n";
    if (write(1, line.data(), line.size()) < 0) return 1;
  }
}
