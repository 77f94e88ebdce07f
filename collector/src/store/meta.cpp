/*
 * Looks up one value by key in the meta table, with one helper behind both public readers. The
 * checked reader passes SQLite errors on and takes a value of any type as text; the other accepts
 * only stored text and turns an error into no value.
 */
#include <sqlite3.h>

#include "store/store.hpp"

namespace store {

namespace {

// The value of a meta row; with text_only, a value stored as another type counts as none.
Result<std::optional<std::string>> read_meta(Db& db, std::string_view key, bool text_only) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.raw(), "SELECT value FROM meta WHERE key=?1", -1, &st, nullptr) != SQLITE_OK)
    return Error(sqlite3_errmsg(db.raw()));
  sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  Result<std::optional<std::string>> out = std::optional<std::string>{};
  if (rc == SQLITE_ROW) {
    const int type = sqlite3_column_type(st, 0);
    if (type != SQLITE_NULL && (!text_only || type == SQLITE_TEXT)) {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      // The text call comes first because it may convert the value, and the byte count then fits
      // the converted form: a stored integer 42 gives "42" and 2.
      out = std::optional<std::string>(std::string(p ? p : "", sqlite3_column_bytes(st, 0)));
    }
  } else if (rc != SQLITE_DONE) {
    out = Error(sqlite3_errmsg(db.raw()));
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace

Result<std::optional<std::string>> get_meta_checked(Db& db, std::string_view key) {
  return read_meta(db, key, false);
}

std::optional<std::string> get_meta(Db& db, std::string_view key) {
  auto v = read_meta(db, key, true);
  return v ? *v : std::nullopt;
}

}  // namespace store
