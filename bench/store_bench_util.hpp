#pragma once
// Shared pieces of the store benchmarks: bus-like telegrams, a scratch folder, big databases,
// and the process's peak resident memory.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/store.hpp"

namespace benchutil {

// A group write as the bus carries it; n varies destination and value.
inline knxip::Telegram telegram(int64_t n) {
  knxip::Telegram t;
  const auto v = static_cast<uint8_t>(n);
  t.dst = static_cast<uint16_t>(0x0800 + (n % 600));
  t.src = static_cast<uint16_t>(0x1100 + (n % 40));
  t.data = {0x0C, v};
  t.raw = {0x29, 0x00, 0xBC, 0xE0, static_cast<uint8_t>(t.src >> 8), static_cast<uint8_t>(t.src),
           static_cast<uint8_t>(t.dst >> 8), static_cast<uint8_t>(t.dst), 0x03, 0x00, 0x80, 0x0C, v};
  t.apci = knxip::APCI_GROUP_WRITE;
  t.is_group = true;
  t.kind = knxip::KIND_L_DATA_IND;
  t.hops = 6;
  return t;
}

// Scratch folder for the benchmark databases (BV_BENCH_DIR, else the system's temporary folder).
inline std::filesystem::path scratch() {
  const char* d = std::getenv("BV_BENCH_DIR");
  auto p = std::filesystem::path(d && *d ? d : std::filesystem::temp_directory_path().string()) / "bv-store-bench";
  std::filesystem::create_directories(p);
  return p;
}

inline void remove_db(const std::filesystem::path& p) {
  for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(p.string() + s);
}

// A database with `rows` telegrams one millisecond apart, made once and kept for later runs.
inline std::filesystem::path big_db(int64_t rows) {
  auto p = scratch() / ("rows-" + std::to_string(rows) + ".db");
  if (std::filesystem::exists(p)) {
    if (auto db = store::open(p); db && store::stats(*db, p).count == rows) return p;
  }
  remove_db(p);
  auto db = store::open(p);
  if (!db) std::abort();
  std::fprintf(stderr, "making %s ...\n", p.c_str());
  (void)store::exec(*db, "BEGIN");
  for (int64_t i = 0; i < rows; ++i)
    if (!store::insert(*db, 1700000000000000 + i * 1000, telegram(i))) std::abort();
  (void)store::exec(*db, "COMMIT");
  (void)store::exec(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
  return p;
}

// A memory figure of this process from /proc/self/status ("VmHWM", "VmRSS"), in bytes.
inline int64_t status_bytes(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
  return 0;
}
inline int64_t peak_rss() { return status_bytes("VmHWM"); }  // since the last reset_peak
inline int64_t current_rss() { return status_bytes("VmRSS"); }
// Starts a new peak (Linux: writing 5 to clear_refs resets VmHWM to the current RSS).
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace benchutil
