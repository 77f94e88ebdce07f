/*
 * Keeps telegrams, events, sent commands and acknowledgement counts in one SQLite file. open()
 * creates the schema and returns a Db, which owns the connection and its cached statements; writes
 * and reads borrow a statement through prepare(), bind values, step, and give it back reset when
 * the Stmt goes out of scope. Reads pass each row through a converter that checks types and
 * ranges, and rows that do not fit are left out. A Db carries no lock of its own, so two threads
 * must not use the same one at once.
 */
#include "store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "platform_paths.hpp"

namespace store {

// ---------------------------------------------------------------------------------------------
// Connection and statement cache

struct Db::State {
  // Owned by this State; null when SQLite could not even allocate a handle.
  sqlite3* db = nullptr;
  // Statements prepared once per connection, keyed by the address of their (static) SQL text.
  std::vector<std::pair<const char*, sqlite3_stmt*>> cache;

  explicit State(sqlite3* d) : db(d) {}
  ~State() {
    // Statements go before the connection: sqlite3_close_v2 keeps a connection with open
    // statements alive in the background, and with it the file.
    for (auto& [sql, st] : cache) sqlite3_finalize(st);
    if (db) sqlite3_close_v2(db);
  }
};

// The special members are defined here because the unique_ptr needs the complete State type to
// destroy it.
Db::Db() = default;
Db::Db(std::unique_ptr<State> s) : s_(std::move(s)) {}
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::~Db() = default;
bool Db::is_open() const { return s_ && s_->db; }
// Finalizes every cached statement, so no Stmt taken from this Db may still be alive. Closing
// twice is harmless.
void Db::close() { s_.reset(); }
sqlite3* Db::raw() const { return s_ ? s_->db : nullptr; }

namespace {

// NOMUTEX means SQLite does not serialize calls on the connection; callers have to. With the URI
// flag, a path beginning with "file:" is read as a URI.
constexpr int kOpenReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX;  // 0x8046
// Without the CREATE flag a missing file is an error and no empty database appears.
constexpr int kOpenReadOnly = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;  // 0x8001
// How long SQLite keeps retrying when another connection holds a lock, before a call fails as
// busy.
constexpr int kBusyTimeoutMs = 5000;

// Runs on each read-write open, so every statement must tolerate being repeated. IF NOT EXISTS
// leaves an existing table as it is: a column added here does not reach databases created earlier.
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

// OR IGNORE keeps the version already recorded in an existing file; only a database without one
// gets the new value.
constexpr const char* kSchemaVersion =
    "INSERT OR IGNORE INTO meta(key,value) VALUES('schema_version', ?1)";
constexpr const char* kInsert =
    "INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
constexpr const char* kEvent = "INSERT INTO events(ts,kind,text) VALUES(?1,?2,?3)";
constexpr const char* kLogSent =
    "INSERT INTO sent(ts,ga,kind,data,label,ok,confirmed,tunnel_pa,error,client) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";
// Indexed by the code given to count_ack: 0 ack, 1 nack, 2 busy. The first acknowledgement of a
// minute creates its row with that counter at 1 and the others at their default 0; later ones hit
// the conflict on minute and add 1.
constexpr const char* kAck[3] = {
    "INSERT INTO acks(minute,ack) VALUES(?1,1) ON CONFLICT(minute) DO UPDATE SET ack=ack+1",
    "INSERT INTO acks(minute,nack) VALUES(?1,1) ON CONFLICT(minute) DO UPDATE SET nack=nack+1",
    "INSERT INTO acks(minute,busy) VALUES(?1,1) ON CONFLICT(minute) DO UPDATE SET busy=busy+1",
};
constexpr const char* kGetMeta = "SELECT value FROM meta WHERE key=?1";
constexpr const char* kSetMeta =
    "INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
// The tel_row converter reads these columns by position, so a change in their order has to be made
// in both places.
constexpr const char* kReadSince =
    "SELECT id,ts,src,dst,grp,apci,small,data,hop,rep FROM telegrams WHERE id>?1 AND ts>=?2 "
    "ORDER BY id LIMIT ?3";
constexpr const char* kSyncSince =
    "SELECT id,ts,kind,src,dst,grp,apci,small,data,hop,rep,raw FROM telegrams WHERE id>?1 "
    "ORDER BY id LIMIT ?2";
constexpr const char* kEventsSince =
    "SELECT id,ts,kind,text FROM events WHERE id>?1 ORDER BY id LIMIT ?2";
constexpr const char* kRecentSent =
    "SELECT ts,ga,kind,data,label,ok,confirmed,tunnel_pa,error,client FROM sent "
    "ORDER BY id DESC LIMIT ?1";
constexpr const char* kRecentEvents = "SELECT ts,kind,text FROM events ORDER BY id DESC LIMIT ?1";
// Scalar sub-queries: MIN/MAX come from the index ends and the row id, COUNT from the smallest
// index; the single-aggregate form would scan the whole table.
constexpr const char* kStats =
    "SELECT (SELECT COUNT(*) FROM telegrams), (SELECT MIN(ts) FROM telegrams), "
    "(SELECT MAX(ts) FROM telegrams), (SELECT COALESCE(MAX(id),0) FROM telegrams)";

// The message belongs to the latest call on the connection, so fetch it before making another one.
Error sql_error(sqlite3* db) { return Error(db ? sqlite3_errmsg(db) : "database is not open"); }

// A cached statement in use; reset and unbound when the scope ends, so it holds no lock.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  // The source gives up its pointer, so only one object resets the statement.
  Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (s_) {
      // Reset ends the statement's read or write and keeps the bindings. They are cleared
      // separately because they may point to caller memory that is gone after the call.
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// Finds or creates the statement for a text by comparing addresses, not characters. sql must
// therefore be a constant that lives as long as the connection; a reused buffer would fetch the
// statement of its earlier content. Two live Stmts for the same text would share one SQLite
// statement and disturb each other, so finish one before asking again.
Result<Stmt> prepare(Db& db, const char* sql) {
  if (!db.is_open()) return sql_error(nullptr);
  auto& cache = db.state().cache;
  for (auto& [key, st] : cache)
    if (key == sql) return Stmt(st);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db.raw(), sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    // After a failed prepare st is null and finalizing null does nothing, so the error message is
    // still intact for the next line.
    sqlite3_finalize(st);
    return sql_error(db.raw());
  }
  cache.emplace_back(sql, st);
  return Stmt(st);
}

// Binding: texts and blobs stay alive for the whole call, so SQLite need not copy them.
int bind(sqlite3_stmt* s, int i, int64_t v) { return sqlite3_bind_int64(s, i, v); }
// The length is passed along, so the view needs no terminating zero. A view whose data pointer is
// null binds NULL, not an empty text, which a NOT NULL column rejects.
int bind(sqlite3_stmt* s, int i, std::string_view v) {
  return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}
int bind_null(sqlite3_stmt* s, int i) { return sqlite3_bind_null(s, i); }

// Runs a write statement to its end.
Status step_done(Db& db, sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  // A row counts as success too, because some statements return one.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return sql_error(db.raw());
  return Unit{};
}

// Prepares, binds (bind_all returns the first non-OK code or SQLITE_OK) and runs a write.
template <class F>
Status run_write(Db& db, const char* sql, F&& bind_all) {
  // The Stmt lives until this function returns, so the statement is reset on every path, after any
  // error text has been fetched.
  auto st = prepare(db, sql);
  if (!st) return st.error();
  if (bind_all(st->get()) != SQLITE_OK) return sql_error(db.raw());
  return step_done(db, st->get());
}

// SQLite reads a negative LIMIT as no limit at all. Clamping turns -1 into 0 rows and cuts large
// requests down to kMaxRows.
int64_t clamp_limit(int64_t limit) { return std::clamp<int64_t>(limit, 0, kMaxRows); }

// --- column readers: false when the value does not fit the field (the row is skipped) ---

bool col_int(sqlite3_stmt* s, int i, int64_t lo, int64_t hi, int64_t& out) {
  // SQLite columns can hold values of other types than declared, and the integer accessor would
  // convert them silently, for instance the text 'abc' to 0. Checking the type first rejects such
  // a value, and NULL with it.
  if (sqlite3_column_type(s, i) != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(s, i);
  return out >= lo && out <= hi;
}
// Takes the upper bound from the target type: 255 fits a uint8_t, 256 rejects the row instead of
// wrapping to 0. U must be narrower than 64 bits, since the maximum of uint64_t does not fit the
// int64_t bound.
template <class U>
bool col_u(sqlite3_stmt* s, int i, U& out) {
  int64_t v;
  if (!col_int(s, i, 0, std::numeric_limits<U>::max(), v)) return false;
  out = static_cast<U>(v);
  return true;
}
bool col_i64(sqlite3_stmt* s, int i, int64_t& out) {
  return col_int(s, i, INT64_MIN, INT64_MAX, out);
}
// NULL is a valid absent value here; a number outside 0 to 255 still rejects the row.
bool col_opt_u8(sqlite3_stmt* s, int i, std::optional<uint8_t>& out) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) {
    out.reset();
    return true;
  }
  uint8_t v;
  if (!col_u(s, i, v)) return false;
  out = v;
  return true;
}
// BLOB as lower-case hex; NULL as "".
bool col_hex(sqlite3_stmt* s, int i, std::string& out) {
  int type = sqlite3_column_type(s, i);
  if (type == SQLITE_NULL) {
    out.clear();
    return true;
  }
  if (type != SQLITE_BLOB) return false;
  // The pointer is valid only until the statement steps or resets, so the bytes are turned into
  // text right away.
  auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
  out = hex(p, static_cast<size_t>(sqlite3_column_bytes(s, i)));
  return true;
}
// NULL is rejected; use col_opt_text where it is allowed. Taking the length from column_bytes
// keeps text with embedded zero bytes whole.
bool col_text(sqlite3_stmt* s, int i, std::string& out) {
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return false;
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  out.assign(p, static_cast<size_t>(sqlite3_column_bytes(s, i)));
  return true;
}
bool col_opt_text(sqlite3_stmt* s, int i, std::optional<std::string>& out) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) {
    out.reset();
    return true;
  }
  std::string v;
  if (!col_text(s, i, v)) return false;
  out = std::move(v);
  return true;
}
// Any non-zero integer is true; NULL rejects the row.
bool col_flag(sqlite3_stmt* s, int i, bool& out) {
  int64_t v;
  if (!col_i64(s, i, v)) return false;
  out = v != 0;
  return true;
}

// Steps through the rows of a bound statement: each row that converts is handed to emit; a row
// that does not is skipped; a failure while stepping ends the read with what was read so far.
template <class Row, class Convert, class Emit>
void for_rows(sqlite3_stmt* s, Convert&& convert, Emit&& emit) {
  while (sqlite3_step(s) == SQLITE_ROW) {
    // A fresh object for each row, because a converter that fails midway leaves the earlier fields
    // filled.
    Row r;
    if (convert(s, r)) emit(std::move(r));
  }
}

// Range reads: prepare (cached) and bind; errors only here.
template <class... Args>
Result<Stmt> bound_query(Db& db, const char* sql, Args... args) {
  auto st = prepare(db, sql);
  if (!st) return st.error();
  int i = 1;
  // The arguments fill ?1, ?2 and so on in the order given, so that order must match the SQL text.
  for (int64_t v : {static_cast<int64_t>(args)...})
    if (bind(st->get(), i++, v) != SQLITE_OK) return sql_error(db.raw());
  return st;
}

bool tel_row(sqlite3_stmt* s, TelJson& r) {
  // id,ts,src,dst,grp,apci,small,data,hop,rep
  int64_t ts, grp, rep;
  uint16_t src, dst, apci;
  if (!col_i64(s, 0, r.id) || !col_i64(s, 1, ts) || !col_u(s, 2, src) || !col_u(s, 3, dst) ||
      !col_int(s, 4, 0, 255, grp) || !col_u(s, 5, apci) || !col_opt_u8(s, 6, r.sm) ||
      !col_hex(s, 7, r.raw) || !col_opt_u8(s, 8, r.hop) || !col_int(s, 9, 0, 255, rep))
    return false;
  // Microseconds become milliseconds with a fraction: 1500250 turns into 1500.25.
  r.t = static_cast<double>(ts) / 1000.0;
  r.g = grp != 0;
  r.rep = rep != 0;
  r.s = knxip::pa_to_string(src);
  // The same 16-bit number reads as a group or an individual address, and the grp column decides
  // which.
  r.d = r.g ? knxip::ga_to_string(dst) : knxip::pa_to_string(dst);
  r.a = apci_letter(apci);
  return true;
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
  // SQLite usually hands out a handle even when opening fails, and that one has to be closed as
  // well.
  Db db(std::make_unique<Db::State>(raw));  // closes on every early return
  if (rc != SQLITE_OK) return raw ? sql_error(raw) : Error(sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // WAL lets readers go on while one connection writes. With synchronous NORMAL a power cut can
  // cost the latest commits but does not damage the file.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema})
    if (sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sql_error(raw);
  if (auto s = run_write(db, kSchemaVersion, [](sqlite3_stmt* st) { return bind(st, 1, "1"); }); !s)
    return s.error();
  return db;
}

// Creates no folder, tables or version entry. On a file without the schema, opening can succeed
// and the queries fail later, in prepare().
Result<Db> open_readonly(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenReadOnly, nullptr);
  Db db(std::make_unique<Db::State>(raw));
  if (rc != SQLITE_OK) return raw ? sql_error(raw) : Error(sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

std::string default_path() { return (platform::data_dir() / "collector.db").string(); }

// Wall-clock time, so successive values can go backwards when the clock is set; that is why reads
// are ordered by id. A clock before 1970 gives 0.
int64_t now_us() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return us < 0 ? 0 : us;
}

// Takes one or several statements and stops at the first error. Those before it keep their effect
// unless the text runs inside a transaction. Nothing is cached, so sql may be a temporary.
Status exec(Db& db, const char* sql) {
  if (!db.is_open()) return sql_error(nullptr);
  if (sqlite3_exec(db.raw(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sql_error(db.raw());
  return Unit{};
}

// Tells errors tied to the values being written, such as a broken constraint or an oversized blob,
// from troubles of the database such as a lock or a full disk. It looks at the connection's latest
// result code, so ask right after the failed call and before any other on the same Db.
bool row_fault(Db& db) {
  if (!db.is_open()) return false;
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

// ---------------------------------------------------------------------------------------------
// Writes

Result<int64_t> insert(Db& db, int64_t ts_us, const knxip::Telegram& t) {
  auto st = prepare(db, kInsert);
  if (!st) return st.error();
  sqlite3_stmt* s = st->get();
  // Blobs are bound without a copy, so t must stay unchanged until the step is done. Empty data is
  // stored as NULL, while empty raw becomes a zero-length blob; col_hex reads both back as an
  // empty string.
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
  // The row id is kept per connection, so inserts made through other connections do not affect it.
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db.raw()));
}

Status event(Db& db, std::string_view kind, std::string_view text) {
  return event_at(db, now_us(), kind, text);
}

// For events whose time the caller already knows; event() uses the current time.
Status event_at(Db& db, int64_t ts_us, std::string_view kind, std::string_view text) {
  return run_write(db, kEvent, [&](sqlite3_stmt* s) {
    return bind(s, 1, ts_us) | bind(s, 2, kind) | bind(s, 3, text);
  });
}

Status log_sent(Db& db, std::string_view ga, std::string_view kind, std::string_view data,
                std::string_view label, bool ok, bool confirmed, std::string_view tunnel_pa,
                const std::optional<std::string>& error, std::string_view client) {
  // Taken before the statement runs, so waiting for a lock does not shift the recorded time.
  const int64_t ts = now_us();
  return run_write(db, kLogSent, [&](sqlite3_stmt* s) {
    return bind(s, 1, ts) | bind(s, 2, ga) | bind(s, 3, kind) | bind(s, 4, data) |
           bind(s, 5, label) | bind(s, 6, ok ? 1 : 0) | bind(s, 7, confirmed ? 1 : 0) |
           bind(s, 8, tunnel_pa) | (error ? bind(s, 9, std::string_view(*error)) : bind_null(s, 9)) |
           bind(s, 10, client);
  });
}

Status count_ack(Db& db, int64_t ts_us, uint8_t code) {
  // Codes beyond the three counters are ignored and reported as success; the check also keeps the
  // index into kAck in range.
  if (code > 2) return Unit{};
  // Whole minutes since 1970: 125000000 microseconds divided by 60000000 gives minute 2.
  const int64_t minute = ts_us / 60000000;
  return run_write(db, kAck[code], [&](sqlite3_stmt* s) { return bind(s, 1, minute); });
}

// Nothing can mean an unknown key, a value that is not text, or a failed read; callers cannot tell
// these apart.
std::optional<std::string> get_meta(Db& db, std::string_view key) {
  auto st = prepare(db, kGetMeta);
  if (!st || bind(st->get(), 1, key) != SQLITE_OK) return std::nullopt;
  if (sqlite3_step(st->get()) != SQLITE_ROW) return std::nullopt;
  std::string v;
  if (!col_text(st->get(), 0, v)) return std::nullopt;
  return v;
}

// Creates the key or replaces its value.
Status set_meta(Db& db, std::string_view key, std::string_view value) {
  return run_write(db, kSetMeta,
                   [&](sqlite3_stmt* s) { return bind(s, 1, key) | bind(s, 2, value); });
}

// ---------------------------------------------------------------------------------------------
// Reads

Result<std::vector<TelJson>> read_since(Db& db, int64_t since_id, int64_t from_us, int64_t limit) {
  // Pages forward by id: since_id 41 starts with the first row above 41 that is not older than
  // from_us. Skipped rows still count towards the limit and a step error ends the loop quietly, so
  // a short or empty result does not prove that the end was reached.
  auto st = bound_query(db, kReadSince, since_id, from_us, clamp_limit(limit));
  if (!st) return st.error();
  std::vector<TelJson> rows;
  for_rows<TelJson>(st->get(), tel_row, [&](TelJson&& r) { rows.push_back(std::move(r)); });
  return rows;
}

// Same query and row checks as read_since, but each row is appended to a JSON array as it is read,
// with no vector in between. No rows give "[]".
Result<std::string> read_since_text(Db& db, int64_t since_id, int64_t from_us, int64_t limit) {
  auto st = bound_query(db, kReadSince, since_id, from_us, clamp_limit(limit));
  if (!st) return st.error();
  std::string out = "[";
  bool first = true;
  for_rows<TelJson>(st->get(), tel_row, [&](TelJson&& r) {
    if (!first) out += ',';
    first = false;
    TelJson::append_sorted(out, r);
  });
  out += ']';
  return out;
}

// Hands out the stored columns nearly as they are, with the time in microseconds and blobs as hex.
// It has no time filter, so the id alone marks the position.
Result<std::vector<TelSyncRow>> sync_since(Db& db, int64_t since_id, int64_t limit) {
  auto st = bound_query(db, kSyncSince, since_id, clamp_limit(limit));
  if (!st) return st.error();
  std::vector<TelSyncRow> rows;
  for_rows<TelSyncRow>(
      st->get(),
      [](sqlite3_stmt* s, TelSyncRow& r) {
        // Positions follow the column list of kSyncSince. The chain stops at the first value that
        // does not fit, and the row is dropped.
        return col_i64(s, 0, r.id) && col_i64(s, 1, r.ts) && col_u(s, 2, r.kind) &&
               col_u(s, 3, r.src) && col_u(s, 4, r.dst) && col_u(s, 5, r.grp) &&
               col_u(s, 6, r.apci) && col_opt_u8(s, 7, r.small) && col_hex(s, 8, r.data) &&
               col_opt_u8(s, 9, r.hop) && col_u(s, 10, r.rep) && col_hex(s, 11, r.raw);
      },
      [&](TelSyncRow&& r) { rows.push_back(std::move(r)); });
  return rows;
}

// Pages by id like sync_since, through a separate id sequence: a position in one table means
// nothing in the other.
Result<std::vector<EventSyncRow>> events_since(Db& db, int64_t since_id, int64_t limit) {
  auto st = bound_query(db, kEventsSince, since_id, clamp_limit(limit));
  if (!st) return st.error();
  std::vector<EventSyncRow> rows;
  for_rows<EventSyncRow>(
      st->get(),
      [](sqlite3_stmt* s, EventSyncRow& r) {
        return col_i64(s, 0, r.id) && col_i64(s, 1, r.ts) && col_text(s, 2, r.kind) &&
               col_text(s, 3, r.text);
      },
      [&](EventSyncRow&& r) { rows.push_back(std::move(r)); });
  return rows;
}

// Newest first, unlike the reads that page by id. A failed query gives an empty list, the same as
// a table without entries.
std::vector<SentJson> recent_sent(Db& db, int64_t limit) {
  std::vector<SentJson> rows;
  auto st = bound_query(db, kRecentSent, clamp_limit(limit));
  if (!st) return rows;
  for_rows<SentJson>(
      st->get(),
      [](sqlite3_stmt* s, SentJson& r) {
        int64_t ts;
        if (!(col_i64(s, 0, ts) && col_text(s, 1, r.ga) && col_text(s, 2, r.kind) &&
              col_opt_text(s, 3, r.data) && col_opt_text(s, 4, r.label) && col_flag(s, 5, r.ok) &&
              col_flag(s, 6, r.confirmed) && col_opt_text(s, 7, r.tunnel_pa) &&
              col_opt_text(s, 8, r.error) && col_opt_text(s, 9, r.client)))
          return false;
        r.t = static_cast<double>(ts) / 1000.0;
        return true;
      },
      [&](SentJson&& r) { rows.push_back(std::move(r)); });
  return rows;
}

// Follows recent_sent in order and error handling: newest first, empty on failure.
std::vector<EventJson> recent_events(Db& db, int64_t limit) {
  std::vector<EventJson> rows;
  auto st = bound_query(db, kRecentEvents, clamp_limit(limit));
  if (!st) return rows;
  for_rows<EventJson>(
      st->get(),
      [](sqlite3_stmt* s, EventJson& r) {
        int64_t ts;
        if (!(col_i64(s, 0, ts) && col_text(s, 1, r.kind) && col_text(s, 2, r.text))) return false;
        r.t = static_cast<double>(ts) / 1000.0;
        return true;
      },
      [&](EventJson&& r) { rows.push_back(std::move(r)); });
  return rows;
}

// Fills in what it can: if the query fails, the row figures keep their defaults and the file size
// is still measured.
DbStats stats(Db& db, const std::filesystem::path& path) {
  DbStats out;
  if (auto st = prepare(db, kStats); st && sqlite3_step(st->get()) == SQLITE_ROW) {
    sqlite3_stmt* s = st->get();
    int64_t v;
    if (col_i64(s, 0, v)) out.count = v;
    // On an empty table MIN and MAX are NULL, col_i64 refuses them, and both times stay at their
    // defaults. The highest id comes out as 0 through COALESCE.
    if (col_i64(s, 1, v)) out.first_ms = static_cast<double>(v) / 1000.0;
    if (col_i64(s, 2, v)) out.last_ms = static_cast<double>(v) / 1000.0;
    if (col_i64(s, 3, v)) out.max_id = v;
  }
  // SQLite names the WAL file after the database's real path (symbolic links resolved).
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  // Resolving fails when the file does not exist, for example; the path is then used as given.
  if (ec) real = path;
  auto size_of = [](const std::filesystem::path& p) -> uint64_t {
    std::error_code e;
    auto n = std::filesystem::file_size(p, e);
    // A missing file counts as 0 bytes, which is normal for the WAL when no connection is open.
    return e ? 0 : static_cast<uint64_t>(n);
  };
  // The suffix goes after the full name, as in collector.db-wal. Recent rows can sit in the WAL
  // until a checkpoint moves them, so the main file alone would show too little.
  out.size_bytes = size_of(real) + size_of(real.string() + "-wal");
  return out;
}

}  // namespace store
