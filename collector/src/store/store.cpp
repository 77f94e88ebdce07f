/*
 * Opens the SQLite database, applies its schema and carries out the writes. Most writes go through
 * run_write, which prepares a statement, lets the caller's lambda bind the values and steps it;
 * insert does the same by hand because it needs the new row id. Error details are read back from
 * the connection, so they must be fetched before another call on it. Callers group writes in a
 * transaction and can ask row_fault, while it is still open, whether one item may be left out. The
 * connection's State also holds the log page count that a commit hook updates.
 */
#include "store/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/paths.hpp"
#include "store/sql.hpp"

namespace store {

// ---------------------------------------------------------------------------------------------
// Connection and statement cache

Db::Db() = default;
Db::Db(std::unique_ptr<State> s) : s_(std::move(s)) {}
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;
bool Db::is_open() const { return s_ && s_->db; }
// Leaves an empty Db that can be assigned again. Until then state() must not be called, since it
// dereferences the pointer dropped here.
void Db::close() { s_.reset(); }
sqlite3* Db::raw() const { return s_ ? s_->db : nullptr; }

namespace {

using namespace sql;

constexpr int kOpenReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX;  // 0x8046
constexpr int kOpenReadOnly = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;  // 0x8001
constexpr int kBusyTimeoutMs = 5000;

// Runs on each read-write open, which IF NOT EXISTS makes repeatable. Editing a column here
// therefore does not change a table that already exists. telegrams.id is an alias of SQLite's
// rowid, which lets insert return it.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);
-- Zeitstempel in Mikrosekunden UTC; Adressen als Ganzzahl; Nutzdaten binär.
CREATE TABLE IF NOT EXISTS telegrams(
  id    INTEGER PRIMARY KEY,
  ts    INTEGER NOT NULL,
  kind  INTEGER NOT NULL,
  src   INTEGER NOT NULL,
  dst   INTEGER NOT NULL,
  grp   INTEGER NOT NULL,
  apci  INTEGER NOT NULL,
  small INTEGER,
  data  BLOB,
  hop   INTEGER,
  rep   INTEGER NOT NULL DEFAULT 0,
  raw   BLOB
);
CREATE INDEX IF NOT EXISTS t_ts ON telegrams(ts);
CREATE INDEX IF NOT EXISTS t_dst_ts ON telegrams(dst, ts);
CREATE INDEX IF NOT EXISTS t_src_ts ON telegrams(src, ts);
-- Verbindungsereignisse: Grundlage für sichtbare Aufzeichnungslücken
CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY, ts INTEGER NOT NULL, kind TEXT NOT NULL, text TEXT NOT NULL);
-- Protokoll aller von Busvane gesendeten Telegramme
CREATE TABLE IF NOT EXISTS sent(id INTEGER PRIMARY KEY, ts INTEGER NOT NULL, ga TEXT NOT NULL, kind TEXT NOT NULL, data TEXT, label TEXT, ok INTEGER NOT NULL, confirmed INTEGER NOT NULL, tunnel_pa TEXT, error TEXT, client TEXT);
-- Quittungen im Busmonitor werden je Minute gezählt, nicht einzeln gespeichert
CREATE TABLE IF NOT EXISTS acks(minute INTEGER PRIMARY KEY, ack INTEGER NOT NULL DEFAULT 0, nack INTEGER NOT NULL DEFAULT 0, busy INTEGER NOT NULL DEFAULT 0);
)sql";

constexpr const char* kSchemaVersion =
    "INSERT OR IGNORE INTO meta(key,value) VALUES('schema_version', ?1)";
// OR IGNORE keeps a stored epoch, while kSetMeta overwrites.
constexpr const char* kSyncEpoch = "INSERT OR IGNORE INTO meta(key,value) VALUES('sync_epoch', ?1)";
constexpr const char* kInsert =
    "INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
constexpr const char* kEvent = "INSERT INTO events(ts,kind,text) VALUES(?1,?2,?3)";
constexpr const char* kLogSent =
    "INSERT INTO sent(ts,ga,kind,data,label,ok,confirmed,tunnel_pa,error,client) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";
// Indexed by the ack code. The first hit in a minute inserts the row with its counter at 1 and the
// others at 0, later hits add 1: two acks and one busy give 2, 0, 1.
constexpr const char* kAck[3] = {
    "INSERT INTO acks(minute,ack) VALUES(?1,1) ON CONFLICT(minute) DO UPDATE SET ack=ack+1",
    "INSERT INTO acks(minute,nack) VALUES(?1,1) ON CONFLICT(minute) DO UPDATE SET nack=nack+1",
    "INSERT INTO acks(minute,busy) VALUES(?1,1) ON CONFLICT(minute) DO UPDATE SET busy=busy+1",
};
constexpr const char* kSetMeta =
    "INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
// Runs a write statement to its end.
Status step_done(Db& db, sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return sql_error(db.raw());
  return Unit{};
}

// Prepares, binds (bind_all returns the first non-OK code or SQLITE_OK) and runs a write.
template <class F>
Status run_write(Db& db, const char* sql, F&& bind_all) {
  auto st = prepare(db, sql);
  if (!st) return st.error();
  // Callers join their bind codes with |, so the result only tells zero from non-zero; the actual
  // error comes from the connection.
  if (bind_all(st->get()) != SQLITE_OK) return sql_error(db.raw());
  return step_done(db, st->get());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening

Result<Db> open(const std::filesystem::path& path) {
  // A bare file name has an empty parent, and there is no folder to create.
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error(ec.message());
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenReadWrite, nullptr);
  Db db(std::make_unique<Db::State>(raw));  // closes on every early return
  // SQLite usually hands out a handle even when opening fails, and it carries the detailed
  // message. Without one, only the code can be translated.
  if (rc != SQLITE_OK) return raw ? sql_error(raw) : Error(sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // WAL mode is remembered in the file, but synchronous belongs to the connection and must be set
  // on each open. With WAL, NORMAL may lose the latest commits on a power cut without corrupting
  // the database.
  for (const char* step : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema})
    if (sqlite3_exec(raw, step, nullptr, nullptr, nullptr) != SQLITE_OK) return sql_error(raw);
  if (auto s = run_write(db, kSchemaVersion, [](sqlite3_stmt* st) { return bind(st, 1, "1"); }); !s)
    return s.error();
  const std::string epoch = new_epoch();
  if (auto s = run_write(db, kSyncEpoch, [&](sqlite3_stmt* st) { return bind(st, 1, std::string_view(epoch)); }); !s)
    return s.error();
  return db;
}

Result<Db> open_readonly(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenReadOnly, nullptr);
  Db db(std::make_unique<Db::State>(raw));
  // A missing file ends here as an error, because the flags lack SQLITE_OPEN_CREATE.
  if (rc != SQLITE_OK) return raw ? sql_error(raw) : Error(sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

std::string new_epoch() {
  std::random_device rd;  // the system's random source
  uint8_t bytes[16];
  // Four draws of 4 bytes fill the 16 bytes, giving 32 hex digits.
  for (size_t i = 0; i < sizeof bytes; i += 4) {
    uint32_t v = rd();
    std::memcpy(bytes + i, &v, 4);
  }
  return hex(bytes, sizeof bytes);
}

std::string default_path() { return (platform::data_dir() / "collector.db").string(); }

int64_t now_us() {
  // The system clock can be set back, so a higher row id does not guarantee a later timestamp.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return us < 0 ? 0 : us;
}

Status exec(Db& db, const char* sql) {
  if (!db.is_open()) return sql_error(nullptr);
  if (sqlite3_exec(db.raw(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sql_error(db.raw());
  return Unit{};
}

Status transaction(Db& db, const std::function<Status()>& work) {
  // IMMEDIATE takes the write lock before work runs. Inside an open transaction BEGIN fails, and
  // returning here without a ROLLBACK leaves the outer one intact.
  if (auto s = exec(db, "BEGIN IMMEDIATE"); !s) return s;
  Status done = work();
  if (done) done = exec(db, "COMMIT");
  if (!done) (void)exec(db, "ROLLBACK");  // may find no transaction left; the first error counts
  return done;
}

bool row_fault(Db& db) {
  // Inside a transaction, a fault that ended it (a trigger's RAISE(ROLLBACK)) is never a row's.
  if (!db.is_open() || sqlite3_get_autocommit(db.raw())) return false;
  // Reflects the latest SQLite call, so ask directly after the failure. A constraint error gives
  // true and the writer drops that item; SQLITE_FULL gives false and the batch is kept. The cases
  // are primary codes: with extended result codes enabled, a unique violation would arrive as 2067
  // and miss them.
  switch (sqlite3_errcode(db.raw())) {
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
      return true;
    default:
      return false;
  }
}

void own_checkpoints(Db& db) {
  if (!db.is_open()) return;
  // SQLite's automatic checkpoint is itself a WAL hook, and a connection has only one, so this
  // replaces it; setting wal_autocheckpoint later would displace this one. The pointer stays valid
  // when the Db is moved, because State lives on the heap. A reopened connection needs the hook
  // again.
  sqlite3_wal_hook(
      db.raw(),
      [](void* pages, sqlite3*, const char*, int n) {
        *static_cast<int*>(pages) = n;
        // Any other code would surface as an error from a commit that has already happened.
        return SQLITE_OK;
      },
      &db.state().wal_pages);
}

// The count dates from the last commit; a checkpoint does not lower it until another commit
// reports.
int wal_pages(Db& db) { return db.is_open() ? db.state().wal_pages : 0; }

Status checkpoint(Db& db) {
  if (!db.is_open()) return sql_error(nullptr);
  // PASSIVE does not wait for readers or writers, so SQLITE_OK does not mean that the whole log
  // was copied. Call it outside a write transaction, as the writer does after its commit.
  if (sqlite3_wal_checkpoint_v2(db.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) !=
      SQLITE_OK)
    return sql_error(db.raw());
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Writes

Result<int64_t> insert(Db& db, int64_t ts_us, const knxip::Telegram& t) {
  auto st = prepare(db, kInsert);
  if (!st) return st.error();
  sqlite3_stmt* s = st->get();
  // Empty data becomes NULL, but empty raw becomes a zero-length blob, since binding a null
  // pointer would store NULL. SQLITE_STATIC means that SQLite does not copy the bytes: t must stay
  // unchanged until the step below is done.
  int rc = bind(s, 1, ts_us) | bind(s, 2, t.kind) | bind(s, 3, t.src) | bind(s, 4, t.dst) |
           bind(s, 5, t.is_group ? 1 : 0) | bind(s, 6, t.apci) |
           (t.small ? bind(s, 7, *t.small) : bind_null(s, 7)) |
           (t.data.empty() ? bind_null(s, 8)
                           : sqlite3_bind_blob(s, 8, t.data.data(), static_cast<int>(t.data.size()),
                                               SQLITE_STATIC)) |
           bind(s, 9, t.hops) | bind(s, 10, t.repeated ? 1 : 0) |
           (t.raw.empty() ? sqlite3_bind_zeroblob(s, 11, 0)
                          : sqlite3_bind_blob(s, 11, t.raw.data(), static_cast<int>(t.raw.size()),
                                              SQLITE_STATIC));
  if (rc != SQLITE_OK) return sql_error(db.raw());  // SQLITE_OK is 0: any failure shows
  if (auto done = step_done(db, s); !done) return done.error();
  // The row id is kept per connection, so inserts by other connections cannot disturb it.
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db.raw()));
}

Status event(Db& db, std::string_view kind, std::string_view text) {
  return event_at(db, now_us(), kind, text);
}

Status event_at(Db& db, int64_t ts_us, std::string_view kind, std::string_view text) {
  return run_write(db, kEvent, [&](sqlite3_stmt* s) {
    return bind(s, 1, ts_us) | bind(s, 2, kind) | bind(s, 3, text);
  });
}

Status log_sent(Db& db, std::string_view ga, std::string_view kind, std::string_view data,
                std::string_view label, bool ok, bool confirmed, std::string_view tunnel_pa,
                const std::optional<std::string>& error, std::string_view client) {
  // Taken before the write, so waiting for a lock does not shift the logged time.
  const int64_t ts = now_us();
  return run_write(db, kLogSent, [&](sqlite3_stmt* s) {
    return bind(s, 1, ts) | bind(s, 2, ga) | bind(s, 3, kind) | bind(s, 4, data) |
           bind(s, 5, label) | bind(s, 6, ok ? 1 : 0) | bind(s, 7, confirmed ? 1 : 0) |
           bind(s, 8, tunnel_pa) | (error ? bind(s, 9, std::string_view(*error)) : bind_null(s, 9)) |
           bind(s, 10, client);
  });
}

Status count_ack(Db& db, int64_t ts_us, uint8_t code) {
  // Also keeps the index inside the three entries of kAck.
  if (code > 2) return Unit{};
  // Whole minutes since the Unix epoch: 119999999 µs gives 1, 120000000 gives 2.
  const int64_t minute = ts_us / 60000000;
  return run_write(db, kAck[code], [&](sqlite3_stmt* s) { return bind(s, 1, minute); });
}

Status set_meta(Db& db, std::string_view key, std::string_view value) {
  // The writer calls this for its pull cursors in the same transaction as the pulled rows, so both
  // are stored or neither.
  return run_write(db, kSetMeta,
                   [&](sqlite3_stmt* s) { return bind(s, 1, key) | bind(s, 2, value); });
}

// ---------------------------------------------------------------------------------------------
// Reads

}  // namespace store
