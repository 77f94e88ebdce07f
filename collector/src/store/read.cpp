// Reading the store: row conversions, range reads, display lists and statistics.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <limits>
#include <system_error>

#include "store/sql.hpp"

namespace store {
namespace {

using namespace sql;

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
// Scalar sub-queries: MIN/MAX come from the index ends and the row id; the single-aggregate form
// would scan the whole table. The count is count_telegrams'.
constexpr const char* kStats =
    "SELECT (SELECT MIN(ts) FROM telegrams), (SELECT MAX(ts) FROM telegrams), "
    "(SELECT COALESCE(MAX(id),0) FROM telegrams)";

int64_t clamp_limit(int64_t limit) { return std::clamp<int64_t>(limit, 0, kMaxRows); }

// --- column readers: false when the value does not fit the field (the row is skipped) ---

bool col_int(sqlite3_stmt* s, int i, int64_t lo, int64_t hi, int64_t& out) {
  if (sqlite3_column_type(s, i) != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(s, i);
  return out >= lo && out <= hi;
}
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
  auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
  out = hex(p, static_cast<size_t>(sqlite3_column_bytes(s, i)));
  return true;
}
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
  for (int64_t v : {static_cast<int64_t>(args)...})
    if (bind(st->get(), i++, v) != SQLITE_OK) return sql_error(db.raw());
  return st;
}

// The rows of a query as a list.
template <class Row, class Convert, class... Args>
Result<std::vector<Row>> collect(Db& db, const char* sql, Convert convert, Args... args) {
  auto st = bound_query(db, sql, args...);
  if (!st) return st.error();
  std::vector<Row> rows;
  for_rows<Row>(st->get(), convert, [&](Row&& r) { rows.push_back(std::move(r)); });
  return rows;
}

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// --- row conversions ---

bool tel_row(sqlite3_stmt* s, TelJson& r) {
  // id,ts,src,dst,grp,apci,small,data,hop,rep
  int64_t ts, grp, rep;
  uint16_t src, dst, apci;
  if (!col_i64(s, 0, r.id) || !col_i64(s, 1, ts) || !col_u(s, 2, src) || !col_u(s, 3, dst) ||
      !col_int(s, 4, 0, 255, grp) || !col_u(s, 5, apci) || !col_opt_u8(s, 6, r.sm) ||
      !col_hex(s, 7, r.raw) || !col_opt_u8(s, 8, r.hop) || !col_int(s, 9, 0, 255, rep))
    return false;
  r.t = ms(ts);
  r.g = grp != 0;
  r.rep = rep != 0;
  r.s = knxip::pa_to_string(src);
  r.d = r.g ? knxip::ga_to_string(dst) : knxip::pa_to_string(dst);
  r.a = apci_letter(apci);
  return true;
}

bool tel_sync_row(sqlite3_stmt* s, TelSyncRow& r) {
  return col_i64(s, 0, r.id) && col_i64(s, 1, r.ts) && col_u(s, 2, r.kind) && col_u(s, 3, r.src) &&
         col_u(s, 4, r.dst) && col_u(s, 5, r.grp) && col_u(s, 6, r.apci) &&
         col_opt_u8(s, 7, r.small) && col_hex(s, 8, r.data) && col_opt_u8(s, 9, r.hop) &&
         col_u(s, 10, r.rep) && col_hex(s, 11, r.raw);
}

bool event_sync_row(sqlite3_stmt* s, EventSyncRow& r) {
  return col_i64(s, 0, r.id) && col_i64(s, 1, r.ts) && col_text(s, 2, r.kind) &&
         col_text(s, 3, r.text);
}

bool sent_row(sqlite3_stmt* s, SentJson& r) {
  int64_t ts;
  if (!(col_i64(s, 0, ts) && col_text(s, 1, r.ga) && col_text(s, 2, r.kind) &&
        col_opt_text(s, 3, r.data) && col_opt_text(s, 4, r.label) && col_flag(s, 5, r.ok) &&
        col_flag(s, 6, r.confirmed) && col_opt_text(s, 7, r.tunnel_pa) &&
        col_opt_text(s, 8, r.error) && col_opt_text(s, 9, r.client)))
    return false;
  r.t = ms(ts);
  return true;
}

bool event_row(sqlite3_stmt* s, EventJson& r) {
  int64_t ts;
  if (!(col_i64(s, 0, ts) && col_text(s, 1, r.kind) && col_text(s, 2, r.text))) return false;
  r.t = ms(ts);
  return true;
}

// The rows of a read_since statement as the array text, a piece at a time.
struct TextRows {
  bool opened = false;
  bool closed = false;
  bool any = false;
  // Appends "[" (first call), rows until about max_bytes were added, and "]" after the last row;
  // false once the array is complete. A failure while stepping ends the array.
  bool append(sqlite3_stmt* s, std::string& out, size_t max_bytes) {
    if (closed) return false;
    const size_t start = out.size();
    if (!opened) out += '[';
    opened = true;
    while (out.size() - start < max_bytes) {
      if (sqlite3_step(s) != SQLITE_ROW) {
        out += ']';
        closed = true;
        return false;
      }
      TelJson r;
      if (!tel_row(s, r)) continue;
      if (any) out += ',';
      any = true;
      TelJson::append_sorted(out, r);
    }
    return true;
  }
};

template <class Row>
std::vector<Row> or_empty(Result<std::vector<Row>> r) {
  return r ? std::move(*r) : std::vector<Row>{};
}

}  // namespace

Result<std::vector<TelJson>> read_since(Db& db, int64_t since_id, int64_t from_us, int64_t limit) {
  return collect<TelJson>(db, kReadSince, tel_row, since_id, from_us, clamp_limit(limit));
}

Result<std::string> read_since_text(Db& db, int64_t since_id, int64_t from_us, int64_t limit) {
  auto st = bound_query(db, kReadSince, since_id, from_us, clamp_limit(limit));
  if (!st) return st.error();
  std::string out;
  TextRows rows;
  while (rows.append(st->get(), out, SIZE_MAX)) {
  }
  return out;
}

Result<TextStream> read_since_stream(Db db, int64_t since_id, int64_t from_us, int64_t limit,
                                     size_t piece) {
  auto st = bound_query(db, kReadSince, since_id, from_us, clamp_limit(limit));
  if (!st) return st.error();
  struct State {
    Db db;    // owns the cached statement below; destroyed last
    Stmt st;
    TextRows rows;
  };
  auto state = std::make_shared<State>(State{std::move(db), std::move(*st), {}});
  return TextStream([state, piece](std::string& out) {
    return state->rows.append(state->st.get(), out, piece);
  });
}

Result<std::vector<TelSyncRow>> sync_since(Db& db, int64_t since_id, int64_t limit) {
  return collect<TelSyncRow>(db, kSyncSince, tel_sync_row, since_id, clamp_limit(limit));
}

Result<std::vector<EventSyncRow>> events_since(Db& db, int64_t since_id, int64_t limit) {
  return collect<EventSyncRow>(db, kEventsSince, event_sync_row, since_id, clamp_limit(limit));
}

std::vector<SentJson> recent_sent(Db& db, int64_t limit) {
  return or_empty(collect<SentJson>(db, kRecentSent, sent_row, clamp_limit(limit)));
}

std::vector<EventJson> recent_events(Db& db, int64_t limit) {
  return or_empty(collect<EventJson>(db, kRecentEvents, event_row, clamp_limit(limit)));
}

DbStats stats(Db& db, const std::filesystem::path& path) {
  DbStats out;
  // One snapshot for the count and the other figures.
  (void)exec(db, "SAVEPOINT stats");
  if (auto n = count_telegrams(db, path)) out.count = *n;
  if (auto st = prepare(db, kStats); st && sqlite3_step(st->get()) == SQLITE_ROW) {
    sqlite3_stmt* s = st->get();
    int64_t v;
    if (col_i64(s, 0, v)) out.first_ms = ms(v);
    if (col_i64(s, 1, v)) out.last_ms = ms(v);
    if (col_i64(s, 2, v)) out.max_id = v;
  }
  (void)exec(db, "RELEASE stats");
  // SQLite names the WAL file after the database's real path (symbolic links resolved).
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) real = path;
  auto size_of = [](const std::filesystem::path& p) -> uint64_t {
    std::error_code e;
    auto n = std::filesystem::file_size(p, e);
    return e ? 0 : static_cast<uint64_t>(n);
  };
  out.size_bytes = size_of(real) + size_of(real.string() + "-wal");
  return out;
}

}  // namespace store
