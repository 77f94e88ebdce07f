/*
 * Replaces a plant's files with an unpacked import while keeping the old ones. prepare edits the
 * unpacked database first; swap_with_writer then gets the writer to close the live one, has
 * swap_in move the files and lets the writer go on. swap_in moves the old files into a fresh
 * folder from backup_folder before any new file takes their place. Files are moved by rename, so
 * the unpacked folder, the data folder and the backup folder must lie on one file system.
 */
#include "exchange/transfer_swap.hpp"

#include <sqlite3.h>

#include <array>
#include <memory>
#include <optional>
#include <system_error>

#include "exchange/transfer_names.hpp"
#include "exchange/transfer_sqlite.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace transfer {
namespace {

// An empty optional deletes the row, so a setting this collector does not have is also removed
// from the imported database.
Status put(sqlite3* db, const char* key, const std::optional<std::string>& value) {
  sqlite3_stmt* st = nullptr;
  const char* sql = value ? "INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value"
                          : "DELETE FROM meta WHERE key=?1";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return sqlite_error(db);
  sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
  if (value) sqlite3_bind_text(st, 2, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return sqlite_error(db);
  return Unit{};
}

}  // namespace

Status prepare(const fs::path& unpacked_db, const fs::path& db, bool keep_process_settings) {
  // Read from the live database before the unpacked one is opened, so a failure here leaves the
  // import unchanged.
  std::array<std::optional<std::string>, std::size(kProcessKeys)> kept;
  if (keep_process_settings) {
    auto live = store::open_readonly(db);
    if (!live) return live.error();
    for (size_t i = 0; i < kept.size(); ++i) {
      auto v = store::get_meta_checked(*live, kProcessKeys[i]);
      if (!v) return v.error();
      kept[i] = std::move(*v);
    }
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(unpacked_db.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Opened without the create flag: a missing file is an error, not a new empty database.
  Sqlite conn(raw);
  if (rc != SQLITE_OK) return sqlite_error(raw);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // SQLite cannot switch into or out of WAL inside a transaction, so this comes before BEGIN.
  if (auto s = run(raw, "PRAGMA journal_mode=DELETE"); !s) return s;
  if (auto s = run(raw, "PRAGMA secure_delete=ON"); !s) return s;
  // An archive may come without a meta table. The upsert in put needs key to be unique, which the
  // primary key provides here.
  if (auto s = run(raw, "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT)"); !s) return s;
  if (auto s = run(raw, "BEGIN IMMEDIATE"); !s) return s;
  // The settings, the send lock and the new epoch are written in one transaction: either all of
  // them take effect or none.
  auto body = [&]() -> Status {
    if (keep_process_settings)
      for (size_t i = 0; i < kept.size(); ++i)
        if (auto s = put(raw, kProcessKeys[i], kept[i]); !s) return s;
    if (auto s = put(raw, "send_enabled", std::string("0")); !s) return s;
    return put(raw, "sync_epoch", store::new_epoch());
  }();
  if (!body) {
    (void)run(raw, "ROLLBACK");
    return body;
  }
  return run(raw, "COMMIT");
}

Result<fs::path> backup_folder(const fs::path& db, const std::string& stamp) {
  const fs::path root = data_folder(db) / "Sicherungen";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Error(ec.message());
  const std::string base = "vor Import " + stamp;
  for (int n = 1;; ++n) {
    fs::path p = root / (n == 1 ? base : base + " (" + std::to_string(n) + ")");
    // Creating the folder is also the test: false without an error means that the name exists, so
    // the second try for stamp S is "vor Import S (2)".
    if (fs::create_directory(p, ec)) return p;
    if (ec) return Error(ec.message());
  }
}

Result<fs::path> swap_in(const fs::path& dir, const fs::path& db) {
  const fs::path data = data_folder(db);
  auto backup = backup_folder(db, local_stamp());
  if (!backup) return backup.error();
  const std::string name = db.filename().string();
  std::error_code ec;
  // The -wal and -shm files must leave with their database: SQLite finds them by name and would
  // take them for the new file's. symlink_status looks at the link itself, so a link with a
  // missing target is moved too.
  for (const std::string& f : {name, name + "-wal", name + "-shm", std::string("project.json"), std::string("notes.json")}) {
    const fs::path from = data / f;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    fs::rename(from, *backup / f, ec);
    if (ec) return Error(ec.message());
  }
  fs::rename(dir / "collector.db", db, ec);
  if (ec) return Error(ec.message());
  for (const char* f : {"project.json", "notes.json"}) {
    if (!fs::exists(fs::symlink_status(dir / f, ec))) continue;
    fs::rename(dir / f, data / f, ec);
    if (ec) return Error(ec.message());
  }
  fs::remove_all(dir, ec);
  return *backup;
}

Result<fs::path> swap_with_writer(const writer::CaptureSender& tx, const fs::path& dir, const fs::path& db,
                                  std::chrono::milliseconds wait) {
  auto [item, handle] = writer::reopen_request();
  if (!tx.send(std::move(item))) return Error(kNotReady);
  if (handle.closed.wait_for(wait) != std::future_status::ready) {
    // The writer may still hold the database: nothing is moved under it.
    handle.resume.set_value();
    return Error(kNotReleased).context("Import fehlgeschlagen: " + std::string(kNotReleased));
  }
  auto swapped = swap_in(dir, db);
  // Set before the result is looked at, so that a failed swap does not keep the writer waiting.
  handle.resume.set_value();
  if (!swapped) return swapped.error().context("Import fehlgeschlagen: " + swapped.error().message);
  return swapped;
}

}  // namespace transfer
