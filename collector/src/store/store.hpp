#pragma once
// The SQLite store of a plant: schema, connections, row operations and the JSON records through
// which stored rows reach the page and other collectors.
//
// Error policy: opening, inserting a telegram and the range reads return errors; meta reads give
// nothing and display lists give an empty list on any failure. Every write returns a Status that
// the caller must look at: a write that failed is never answered as done.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "knxip/knxip.hpp"

struct sqlite3;

namespace store {

// An open connection with its cache of prepared statements. Move-only; closes when it goes.
// One thread at a time (connections are opened without SQLite's mutex).
class Db {
 public:
  struct State;
  Db();
  explicit Db(std::unique_ptr<State> s);
  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  ~Db();
  bool is_open() const;
  void close();
  sqlite3* raw() const;  // for direct uses such as the online backup
  State& state() const { return *s_; }

 private:
  std::unique_ptr<State> s_;
};

// Upper bound of every range read, whatever limit a caller passes.
constexpr int64_t kMaxRows = 1'000'000;

// One telegram row for the page. Members in this order when written directly as text.
struct TelJson {
  int64_t id = 0;
  double t = 0;          // receive time in milliseconds
  std::string s;         // source area.line.device
  std::string d;         // destination main/middle/sub (group) or area.line.device
  std::string a;         // "R", "A", "W" or "X"
  std::string raw;       // payload as lower-case hex
  std::optional<uint8_t> sm;
  std::optional<uint8_t> hop;
  bool rep = false;
  bool g = false;

  static nlohmann::json list_to_json(const std::vector<TelJson>& rows);
  // The JSON array a list_to_json value dumps to (members in key order), written directly.
  static std::string list_to_text(const std::vector<TelJson>& rows);
  // The text of one live batch: compact array, members in declaration order.
  static std::string batch_to_text(const std::vector<TelJson>& rows);
  // Appends one row as a compact object with members in key order (the list_to_text form).
  static void append_sorted(std::string& out, const TelJson& r);
};

struct EventJson {
  double t = 0;
  std::string kind;
  std::string text;
  static nlohmann::json list_to_json(const std::vector<EventJson>& rows);
};

struct SentJson {
  double t = 0;
  std::string ga;
  std::string kind;
  std::optional<std::string> data;
  std::optional<std::string> label;
  bool ok = false;
  bool confirmed = false;
  std::optional<std::string> tunnel_pa;
  std::optional<std::string> error;
  std::optional<std::string> client;
  static nlohmann::json list_to_json(const std::vector<SentJson>& rows);
};

struct DbStats {
  int64_t count = 0;
  std::optional<double> first_ms;
  std::optional<double> last_ms;
  int64_t max_id = 0;
  uint64_t size_bytes = 0;  // database file plus its WAL file
  nlohmann::json to_json() const;
};

// Telegram row for the sync endpoint; written as a JSON array of the twelve values in this order.
struct TelSyncRow {
  int64_t id = 0;
  int64_t ts = 0;
  uint8_t kind = 0;
  uint16_t src = 0;
  uint16_t dst = 0;
  uint8_t grp = 0;
  uint16_t apci = 0;
  std::optional<uint8_t> small;
  std::string data;  // lower-case hex, "" for NULL
  std::optional<uint8_t> hop;
  uint8_t rep = 0;
  std::string raw;   // lower-case hex, "" for NULL
};

// Event row for the sync endpoint; a JSON array of the four values.
struct EventSyncRow {
  int64_t id = 0;
  int64_t ts = 0;
  std::string kind;
  std::string text;
};

// nlohmann conversions (objects in key order; sync rows as arrays).
void to_json(nlohmann::json& j, const TelJson& r);
void to_json(nlohmann::json& j, const EventJson& r);
void to_json(nlohmann::json& j, const SentJson& r);
void to_json(nlohmann::json& j, const TelSyncRow& r);
void to_json(nlohmann::json& j, const EventSyncRow& r);

// --- connections ---

// Read-write connection (creates the folder chain and the file), WAL, synchronous NORMAL,
// busy timeout 5000 ms, schema applied, schema_version inserted when missing.
Result<Db> open(const std::filesystem::path& path);
// Read-only connection; creates nothing and runs no schema.
Result<Db> open_readonly(const std::filesystem::path& path);
// A new recording epoch (meta sync_epoch): 16 random bytes as lower-case hex. open() stores one
// when the database has none; a reset of the plant stores a new one.
std::string new_epoch();
// The main database: collector.db in the data folder.
std::string default_path();
// Wall-clock microseconds since the Unix epoch (0 before the epoch).
int64_t now_us();

// Runs statements without results (transactions, maintenance).
[[nodiscard]] Status exec(Db& db, const char* sql);
// Runs `work` inside BEGIN IMMEDIATE … COMMIT: all of its writes are stored, or none (rolled back
// on its error or a failed commit).
[[nodiscard]] Status transaction(Db& db, const std::function<Status()>& work);
// The last failure of this connection concerned the row itself (constraint, size, type) rather
// than the database (full, read-only, locked, I/O), and the open transaction still stands.
bool row_fault(Db& db);

// Checkpoints of the write-ahead log. SQLite runs one inside every commit that finds more than
// 1000 pages in the log; a long-lived writer takes them over instead: after own_checkpoints,
// commits only record how many pages the log holds, and the owner calls checkpoint (passive).
void own_checkpoints(Db& db);
int wal_pages(Db& db);
[[nodiscard]] Status checkpoint(Db& db);

// --- rows ---

[[nodiscard]] Result<int64_t> insert(Db& db, int64_t ts_us, const knxip::Telegram& t);
TelJson to_json(int64_t id, int64_t ts_us, const knxip::Telegram& t);
[[nodiscard]] Status event(Db& db, std::string_view kind, std::string_view text);                 // now_us
[[nodiscard]] Status event_at(Db& db, int64_t ts_us, std::string_view kind, std::string_view text);
[[nodiscard]] Status log_sent(Db& db, std::string_view ga, std::string_view kind, std::string_view data,
                std::string_view label, bool ok, bool confirmed, std::string_view tunnel_pa,
                const std::optional<std::string>& error, std::string_view client);
// code 0 ack, 1 nack, 2 busy; 3 (other) writes nothing.
[[nodiscard]] Status count_ack(Db& db, int64_t ts_us, uint8_t code);
std::optional<std::string> get_meta(Db& db, std::string_view key);
[[nodiscard]] Status set_meta(Db& db, std::string_view key, std::string_view value);

// --- reads --- (limit is clamped to 0..kMaxRows: never an unbounded read)

Result<std::vector<TelJson>> read_since(Db& db, int64_t since_id, int64_t from_us, int64_t limit);
// The same rows as read_since, written straight into TelJson::list_to_text form.
Result<std::string> read_since_text(Db& db, int64_t since_id, int64_t from_us, int64_t limit);
// The same text produced piece by piece while the rows are read, for an answer sent as it is made
// (the shape of http::Response::stream): each call appends about `piece` bytes and returns true
// while more follows, false after the closing "]". The stream owns the connection. Errors come
// before the first piece, as with read_since; a failure while stepping closes the array early.
using TextStream = std::function<bool(std::string& out)>;
Result<TextStream> read_since_stream(Db db, int64_t since_id, int64_t from_us, int64_t limit,
                                     size_t piece = size_t{1} << 20);
Result<std::vector<TelSyncRow>> sync_since(Db& db, int64_t since_id, int64_t limit);
Result<std::vector<EventSyncRow>> events_since(Db& db, int64_t since_id, int64_t limit);
std::vector<SentJson> recent_sent(Db& db, int64_t limit);     // newest first
std::vector<EventJson> recent_events(Db& db, int64_t limit);  // newest first
DbStats stats(Db& db, const std::filesystem::path& path);
// The exact number of telegrams; after the first call for a file it counts only the rows added
// since (see store_count.cpp). Nothing when the database cannot be read.
std::optional<int64_t> count_telegrams(Db& db, const std::filesystem::path& path);

// --- text forms shared with other modules ---

std::string hex(const uint8_t* p, size_t n);
const char* apci_letter(uint16_t apci);

}  // namespace store

namespace store {
// get_meta that tells a failing database (error) apart from a missing key or NULL value (nullopt).
Result<std::optional<std::string>> get_meta_checked(Db& db, std::string_view key);
}  // namespace store
