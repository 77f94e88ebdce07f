/*
 * Builds a plant's export in two stages: a cleaned copy of the database, then a ZIP around it. The
 * database is copied page by page over SQLite's backup interface into export-snapshot.db in the
 * data folder, and the secrets are deleted from that copy, so the live file is only read. The
 * telegram count taken from the copy goes into the manifest, so number and content agree. libzip
 * reads the member data only when the archive is closed, so the snapshot and the text buffers must
 * last until then. The helpers return a Status or Result, and the first failure ends the export.
 */
#include "exchange/transfer_export.hpp"

#include <sqlite3.h>
#include <zip.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "base/docfile.hpp"
#include "exchange/transfer_names.hpp"
#include "exchange/transfer_sqlite.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace transfer {
namespace {

constexpr const char* kBackupFailed = "Datenbank konnte nicht gesichert werden";

// The backup copies in one step: the step reads inside one read transaction, which the WAL
// journal lets the plant's writer go on beside, so the copy neither restarts on every commit of
// the writer nor blocks it.
Status copy_database(sqlite3* src, sqlite3* dst) {
  // Errors of the init call are stored in the destination connection, which is why dst and not src
  // is asked for the text.
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (!b) return sqlite_error(dst).context(kBackupFailed);
  int rc = sqlite3_backup_step(b, -1);
  int fin = sqlite3_backup_finish(b);
  // Finish must run after every step to free the backup. A busy or locked step does not show in
  // the finish result, so the step result is tested by itself: anything but SQLITE_DONE means the
  // copy is incomplete.
  if (rc != SQLITE_DONE) return Error(sqlite3_errstr(rc)).context(kBackupFailed);
  if (fin != SQLITE_OK) return sqlite_error(dst).context(kBackupFailed);
  return Unit{};
}

// Gives nothing when the query cannot be prepared, the key has no row or its value is NULL. The
// text is copied into the string before the finalize, which ends the life of SQLite's pointer.
std::optional<std::string> meta_value(sqlite3* db, const char* key) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key=?1", -1, &st, nullptr) != SQLITE_OK) return std::nullopt;
  sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
  std::optional<std::string> v;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
    v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return v;
}

// Changes an existing row only: an absent key updates nothing and still counts as success.
Status set_value(sqlite3* db, const char* key, const std::string& value) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "UPDATE meta SET value=?2 WHERE key=?1", -1, &st, nullptr) != SQLITE_OK)
    return sqlite_error(db);
  sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return sqlite_error(db);
  return Unit{};
}

// The access password and the key of a customer's collector stay on this computer. Deleted
// content is overwritten (secure_delete), so the bytes are gone from the file, not only unlinked.
Status strip_secrets(sqlite3* db) {
  // Has to be on before the first DELETE or UPDATE below, since it only affects content freed from
  // then on.
  if (auto s = run(db, "PRAGMA secure_delete=ON"); !s) return s;
  bool has_meta = false;
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name='meta'", -1, &st,
                           nullptr) == SQLITE_OK)
      has_meta = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
  }
  if (!has_meta) return Unit{};
  if (auto s = run(db, "DELETE FROM meta WHERE key='access_pw'"); !s) return s;
  if (auto iface = meta_value(db, "iface")) {
    // With exceptions off, broken JSON yields a discarded value, for which is_object() is false,
    // so it takes the same branch below as an array or a plain string.
    auto j = nlohmann::json::parse(*iface, nullptr, false);
    if (j.is_object() && j.contains("key")) {
      j.erase("key");
      if (auto s = set_value(db, "iface", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); !s)
        return s;
    } else if (!j.is_object() && iface->find("key") != std::string::npos) {
      // Settings that cannot be read cannot be cleaned member by member.
      if (auto s = run(db, "DELETE FROM meta WHERE key='iface'"); !s) return s;
    }
  }
  return Unit{};
}

int64_t count_rows(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int64_t n = 0;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM telegrams", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

int64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

// 1980-01-01 00:00:00 local time, the earliest MS-DOS time: no real file time goes out.
time_t dos_epoch() {
  // tm_year counts from 1900, so 80 is 1980, and tm_isdst -1 lets mktime work out daylight saving
  // for that day.
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

struct ZipDiscard {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using Zip = std::unique_ptr<zip_t, ZipDiscard>;

Error zip_error(zip_t* z) { return Error(zip_strerror(z)); }

// Adds one member: Deflate level 6, mode 0644, the MS-DOS epoch as its time.
Status add_member(zip_t* z, const char* name, zip_source_t* src) {
  // A source that could not be made arrives here as null, with its reason stored in the archive
  // handle, so callers can pass the zip_source_* result on unchecked.
  if (!src) return zip_error(z);
  zip_int64_t idx = zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    // libzip owns the source only once the add has succeeded; after a failure it must be freed
    // here.
    zip_source_free(src);
    return zip_error(z);
  }
  auto i = static_cast<zip_uint64_t>(idx);
  // The Unix mode sits in the upper 16 bits of the attributes: octal 0100644 (regular file,
  // rw-r--r--) is 0x81A4, which shifted gives 0x81A40000.
  if (zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, (0100644u) << 16) != 0 ||
      zip_file_set_mtime(z, i, dos_epoch(), 0) != 0)
    return zip_error(z);
  return Unit{};
}

}  // namespace

Result<int64_t> snapshot(const fs::path& db, const fs::path& snap) {
  std::error_code ec;
  fs::remove(snap, ec);
  auto src = store::open_readonly(db);
  if (!src) return src.error();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(snap.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // The handle is owned before rc is tested because a failed open can still return a connection
  // that has to be closed.
  Sqlite dst(raw);
  if (rc != SQLITE_OK) return sqlite_error(raw).context(kBackupFailed);
  if (auto s = copy_database(src->raw(), dst.get()); !s) return s.error();
  src->close();
  if (auto s = strip_secrets(dst.get()); !s) return s.error().context(kBackupFailed);
  // The backup also copies the header that marks a WAL database. Leaving WAL mode folds the log
  // into the main file, so the one file added to the ZIP is complete.
  if (auto s = run(dst.get(), "PRAGMA journal_mode=DELETE"); !s) return s.error().context(kBackupFailed);
  return count_rows(dst.get());
}

Result<fs::path> export_archive(const fs::path& db, const fs::path& out_dir, const std::string& version) {
  const fs::path data = data_folder(db);
  const fs::path snap = data / "export-snapshot.db";
  auto count = snapshot(db, snap);
  if (!count) return count.error();

  const std::string plant = plant_name(db);
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return Error(ec.message());
  // The name holds only plant and date, so a second export into the same folder on the same day
  // replaces the first.
  const fs::path path = out_dir / archive_name(plant, local_date());

  nlohmann::json manifest;
  manifest["collectorVersion"] = version;
  manifest["exportedAt"] = now_ms();
  manifest["format"] = "busvane-export";
  manifest["plant"] = plant;
  manifest["telegrams"] = *count;
  manifest["version"] = 1;
  const std::string text = manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);

  int err = 0;
  Zip z(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Error e(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return e;
  }
  // The 0 tells libzip not to free the buffer. It keeps the pointer alone, so `text`, like `docs`
  // below, must stay unchanged until zip_close.
  if (auto s = add_member(z.get(), "manifest.json", zip_source_buffer(z.get(), text.data(), text.size(), 0)); !s)
    return s.error();
  if (auto s = add_member(z.get(), "collector.db", zip_source_file(z.get(), snap.c_str(), 0, -1)); !s)
    return s.error();
  // The documents are read whole now; one that cannot be read is left out.
  std::optional<std::string> docs[2];
  const char* names[2] = {"project.json", "notes.json"};
  for (int i = 0; i < 2; ++i) {
    auto bytes = docfile::read(data / names[i]);
    if (!bytes) continue;
    docs[i] = std::move(*bytes);
    if (auto s = add_member(z.get(), names[i], zip_source_buffer(z.get(), docs[i]->data(), docs[i]->size(), 0)); !s)
      return s.error();
  }
  // All members are read, compressed and written here. Success frees the handle, so it is released
  // from the Zip to prevent a second free; after a failure it is still valid, gives the error text
  // and is then discarded.
  if (zip_close(z.get()) != 0) return zip_error(z.get());
  z.release();
  fs::remove(snap, ec);
  return path;
}

}  // namespace transfer
