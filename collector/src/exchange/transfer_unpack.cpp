/*
 * Unpacks an export archive into the folder import-tmp beside the plant database and checks it
 * there, without touching the plant's own files. unpack first opens the ZIP and reads its
 * manifest, then looks up the members, compares their declared sizes with the free space and
 * extracts them. The database is then checked read-only by check_database and finally opened
 * through the store. Member links these steps: find returns one only for an entry that can be
 * opened, and read_member holds the entry to the size recorded there. Whatever fails, the first
 * error ends the import.
 */
#include "exchange/transfer_unpack.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "exchange/transfer_names.hpp"
#include "exchange/transfer_sqlite.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace transfer {
namespace {

// 1 << 20 is 1048576 bytes (1 MiB). The manifest is collected in memory whole, so its declared
// size is held to this before reading.
constexpr uint64_t kMaxManifest = 1 << 20;
constexpr size_t kChunk = 256 * 1024;

// The archive is only read here, so it is let go with zip_discard, which writes nothing back.
struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipClose>;
struct FileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, FileClose>;

// A member found by its exact name that can be opened for reading, with its declared size.
struct Member {
  zip_uint64_t index = 0;
  uint64_t size = 0;
};

// Missing, encrypted and otherwise unreadable members all give nullopt, so callers see no
// difference between them.
std::optional<Member> find(zip_t* z, const char* name) {
  zip_int64_t idx = zip_name_locate(z, name, ZIP_FL_ENC_RAW);
  if (idx < 0) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, static_cast<zip_uint64_t>(idx), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return std::nullopt;
  // Opening tells encrypted members and unknown methods apart from readable ones.
  ZipFile f(zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0));
  if (!f) return std::nullopt;
  return Member{static_cast<zip_uint64_t>(idx), st.size};
}

// Reads the member, never more than its declared size; `sink` takes each piece and may fail.
Status read_member(zip_t* z, const Member& m, const std::function<Status(const char*, size_t)>& sink) {
  ZipFile f(zip_fopen_index(z, m.index, 0));
  if (!f) return Error(kNotExport);
  std::vector<char> buf(kChunk);
  uint64_t total = 0;
  for (;;) {
    // One byte more than is left shows a member that inflates past its declared size.
    const uint64_t left = m.size - total;
    // With a declared size of 10, the first read asks for 11 bytes. If 10 arrive, the next asks
    // for 1 and gets 0, which ends the loop with matching totals; an eleventh byte fails before
    // the sink sees it.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left + 1));
    zip_int64_t n = zip_fread(f.get(), buf.data(), want);
    if (n < 0) return Error(kNotExport);
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > m.size) return Error(kNotExport);
    if (auto s = sink(buf.data(), static_cast<size_t>(n)); !s) return s;
  }
  if (total != m.size) return Error(kNotExport);
  return Unit{};
}

// A full disk and a used-up quota share one message; other codes give the system's text.
Error io_error(int err) {
  if (err == ENOSPC || err == EDQUOT) return Error(kNoSpace);
  return Error(std::generic_category().message(err));
}

Status extract(zip_t* z, const Member& m, const fs::path& target) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(errno);
  auto s = read_member(z, m, [fd](const char* p, size_t n) -> Status {
    while (n > 0) {
      // write may take fewer bytes than offered, so the loop moves on by what was accepted and
      // repeats a call that a signal interrupted.
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return io_error(errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return Unit{};
  });
  // Closing can report a write error that came late. It counts only when the extraction itself
  // succeeded, so an earlier error is not replaced.
  if (::close(fd) != 0 && s) return io_error(errno);
  return s;
}

Result<nlohmann::json> read_manifest(zip_t* z) {
  auto m = find(z, "manifest.json");
  if (!m || m->size > kMaxManifest) return Error(kNotExport);
  std::string text;
  if (auto s = read_member(z, *m, [&](const char* p, size_t n) -> Status {
        text.append(p, n);
        return Unit{};
      });
      !s)
    return s.error();
  if (!text::valid_utf8(text)) return Error(kNotExport);
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || j.empty()) return Error(kNotExport);
  auto f = j.find("format");
  if (f == j.end() || !f->is_string() || f->get<std::string>() != "busvane-export") return Error(kNotExport);
  return j;
}

Result<Zip> open_archive(const fs::path& archive) {
  // An archive that cannot be opened at all is an I/O error; one that opens but is no ZIP is not
  // an export.
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(std::generic_category().message(errno));
  ::close(fd);
  int err = 0;
  Zip z(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) return Error(kNotExport);
  return z;
}

// ---- the database checks ----

struct Table {
  const char* name;
  std::vector<const char*> columns;
  const char* rowid;  // the INTEGER PRIMARY KEY column the store's ids rely on
  // When false, the table may be absent; one that is present must still have the columns listed.
  bool required;
};

const std::vector<Table>& store_tables() {
  static const std::vector<Table> t = {
      {"meta", {"key", "value"}, nullptr, false},
      {"telegrams", {"id", "ts", "kind", "src", "dst", "grp", "apci", "small", "data", "hop", "rep", "raw"}, "id", true},
      {"events", {"id", "ts", "kind", "text"}, "id", false},
      {"sent", {"id", "ts", "ga", "kind", "data", "label", "ok", "confirmed", "tunnel_pa", "error", "client"}, "id", false},
      {"acks", {"minute", "ack", "nack", "busy"}, "minute", false},
  };
  return t;
}

// SQLite's URI form of a path: only "%", "?" and "#" mean something there.
std::string uri_path(const fs::path& p) {
  std::string out = "file:";
  for (char c : fs::absolute(p).string()) {
    // Left as they are, these would end the path or be decoded: "/a#1" becomes "file:/a%231".
    if (c == '%' || c == '?' || c == '#') {
      static const char* hex = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(hex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Runs a query; nullopt when it fails, else every row's first column as text.
std::optional<std::vector<std::string>> rows(sqlite3* db, const char* sql, const char* arg = nullptr) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return std::nullopt;
  if (arg) sqlite3_bind_text(st, 1, arg, -1, SQLITE_STATIC);
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto* t = sqlite3_column_text(st, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  sqlite3_finalize(st);
  // An error part way discards the rows already collected, so a partial answer does not look
  // complete. An empty list means that the query worked and found nothing.
  if (rc != SQLITE_DONE) return std::nullopt;
  return out;
}

bool table_fits(sqlite3* db, const Table& t) {
  auto cols = rows(db, "SELECT name FROM pragma_table_info(?1)", t.name);
  if (!cols) return false;
  if (cols->empty()) return !t.required;
  std::set<std::string> have(cols->begin(), cols->end());
  // Only missing columns count against the table; additional ones are accepted.
  for (const char* c : t.columns)
    if (!have.count(c)) return false;
  if (t.rowid) {
    // Only a single key column declared INTEGER is an alias of SQLite's rowid. "INT PRIMARY KEY"
    // is refused, and so is a key of two columns, which gives two rows.
    auto pk = rows(db, "SELECT upper(type) FROM pragma_table_info(?1) WHERE pk>0", t.name);
    if (!pk || pk->size() != 1 || (*pk)[0] != "INTEGER") return false;
    auto name = rows(db, "SELECT name FROM pragma_table_info(?1) WHERE pk>0", t.name);
    if (!name || (*name)[0] != t.rowid) return false;
  }
  return true;
}

}  // namespace

// Returns 0 when the file system cannot be asked, so a need above 0 then counts as too large. 1000
// available blocks of 4096 bytes give 4096000.
uint64_t free_space(const fs::path& folder) {
  struct statvfs v{};
  if (::statvfs(folder.c_str(), &v) != 0) return 0;
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

Status check_database(const fs::path& path) {
  sqlite3* raw = nullptr;
  // immutable: nothing beside the file (no journal, no -shm) is read or made.
  int rc = sqlite3_open_v2((uri_path(path) + "?immutable=1").c_str(), &raw,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Sqlite db(raw);
  if (rc != SQLITE_OK) return Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // An intact database answers with the single row "ok"; otherwise the rows describe problems.
  auto ok = rows(raw, "PRAGMA quick_check");
  if (!ok || ok->size() != 1 || (*ok)[0] != "ok") return Error(kDamaged);
  for (const auto& t : store_tables())
    if (!table_fits(raw, t)) return Error(kDamaged);
  // A trigger would run its own statements when the store writes, and a view or virtual table can
  // run more than a plain read, so a database holding one of them is refused.
  auto extra = rows(raw,
                    "SELECT name FROM sqlite_schema WHERE type IN ('trigger','view') "
                    "OR (type='table' AND sql LIKE 'CREATE VIRTUAL%')");
  if (!extra || !extra->empty()) return Error(kDamaged);
  // The number is not used; what matters is that the count runs to its end.
  if (!rows(raw, "SELECT COUNT(*) FROM telegrams")) return Error(kDamaged);
  return Unit{};
}

Result<Unpacked> unpack(const fs::path& archive, const fs::path& db) {
  auto z = open_archive(archive);
  if (!z) return z.error();
  auto manifest = read_manifest(z->get());
  if (!manifest) return manifest.error();

  const fs::path data = data_folder(db);
  const fs::path dir = data / "import-tmp";
  std::error_code ec;
  // Leftovers of an earlier import must go: an old notes.json would otherwise be moved in beside a
  // database whose archive has none. The folder name is fixed, so two imports of one plant must
  // not run at once.
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return Error(ec.message());

  auto database = find(z->get(), "collector.db");
  if (!database) return Error(kNoDatabase);
  auto project = find(z->get(), "project.json");
  auto notes = find(z->get(), "notes.json");
  // The declared sizes decide before a byte is written.
  uint64_t need = database->size;
  for (const auto* doc : {&project, &notes}) {
    if (!*doc) continue;
    if ((*doc)->size > kMaxDocument) return Error(kNoSpace);
    need += (*doc)->size;
  }
  if (need > free_space(dir)) return Error(kNoSpace);

  if (auto s = extract(z->get(), *database, dir / "collector.db"); !s) return s.error();
  if (project)
    if (auto s = extract(z->get(), *project, dir / "project.json"); !s) return s.error();
  if (notes)
    if (auto s = extract(z->get(), *notes, dir / "notes.json"); !s) return s.error();
  // The read-only check comes before the store opens the file for use, and both come before
  // anything of the plant is replaced.
  if (auto s = check_database(dir / "collector.db"); !s) return s.error();
  // The plant's writer must be able to open it as its own.
  if (auto opened = store::open(dir / "collector.db"); !opened) return Error(kDamaged);
  return Unpacked{dir, std::move(*manifest)};
}

}  // namespace transfer
