#pragma once
// Helpers shared by the store and writer tests: a temporary folder, telegram records, raw SQL.
#include <sqlite3.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/store.hpp"

namespace testutil {

// A fresh folder under the system's temporary folder, removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("bv-store-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

// A group write 1.1.1 -> 1/2/3 with one data byte; ts-independent.
inline knxip::Telegram telegram(uint8_t value = 1, uint16_t dst = 0x0A03) {
  knxip::Telegram t;
  t.data = {value};
  t.raw = {0x29, 0x00, 0xBC, 0xE0, 0x11, 0x01, static_cast<uint8_t>(dst >> 8),
           static_cast<uint8_t>(dst & 0xFF), 0x02, 0x00, 0x80, value};
  t.src = 0x1101;
  t.dst = dst;
  t.apci = 2;
  t.is_group = true;
  t.kind = 1;
  t.hops = 6;
  return t;
}

// First column of the first row as text ("" when NULL or no row).
inline std::string scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
      sqlite3_column_type(st, 0) != SQLITE_NULL)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

inline int64_t count(sqlite3* db, const std::string& table) {
  return std::stoll(scalar(db, "SELECT COUNT(*) FROM " + table));
}

// Log lines written while it lives (the default logger is swapped and restored).
struct LogCapture {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  std::shared_ptr<spdlog::logger> old = spdlog::default_logger();
  LogCapture() {
    auto l = std::make_shared<spdlog::logger>("capture", sink);
    l->set_pattern("%l %v");
    spdlog::set_default_logger(l);
  }
  ~LogCapture() { spdlog::set_default_logger(old); }
  std::vector<std::string> lines() { return sink->last_formatted(); }
  bool contains(const std::string& part) {
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

}  // namespace testutil
