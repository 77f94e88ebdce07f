#pragma once
// Inside the store: the connection's state and its cached statements. Not for other modules.
#include <sqlite3.h>

#include <string_view>
#include <utility>
#include <vector>

#include "store/store.hpp"

namespace store {

struct Db::State {
  sqlite3* db = nullptr;
  // Statements prepared once per connection, keyed by the address of their (static) SQL text.
  std::vector<std::pair<const char*, sqlite3_stmt*>> cache;
  int wal_pages = 0;  // pages in the write-ahead log after the last commit (own checkpoints)

  explicit State(sqlite3* d) : db(d) {}
  ~State() {
    for (auto& [sql, st] : cache) sqlite3_finalize(st);
    if (db) sqlite3_close_v2(db);
  }
};

namespace sql {

inline Error sql_error(sqlite3* db) { return Error(db ? sqlite3_errmsg(db) : "database is not open"); }

// A cached statement in use; reset and unbound when the scope ends, so it holds no lock.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

inline Result<Stmt> prepare(Db& db, const char* sql) {
  if (!db.is_open()) return sql_error(nullptr);
  auto& cache = db.state().cache;
  for (auto& [key, st] : cache)
    if (key == sql) return Stmt(st);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db.raw(), sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return sql_error(db.raw());
  }
  cache.emplace_back(sql, st);
  return Stmt(st);
}

// Binding: texts and blobs stay alive for the whole call, so SQLite need not copy them.
inline int bind(sqlite3_stmt* s, int i, int64_t v) { return sqlite3_bind_int64(s, i, v); }
inline int bind(sqlite3_stmt* s, int i, std::string_view v) {
  return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}
inline int bind_null(sqlite3_stmt* s, int i) { return sqlite3_bind_null(s, i); }

}  // namespace sql
}  // namespace store
