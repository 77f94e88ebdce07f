#pragma once
// Raw SQLite connections of the transfer module (snapshot, foreign databases), which the store's
// own connections do not cover: online backup, defensive opens, journal-mode changes.
#include <sqlite3.h>

#include <memory>

#include "base/error.hpp"

namespace transfer {

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Sqlite = std::unique_ptr<sqlite3, SqliteClose>;

inline Error sqlite_error(sqlite3* db) { return Error(db ? sqlite3_errmsg(db) : "out of memory"); }

// Statements without results.
inline Status run(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite_error(db);
  return Unit{};
}

}  // namespace transfer
