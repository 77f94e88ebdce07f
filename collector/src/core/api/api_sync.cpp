/*
 * Answers one incremental pull: the caller passes two independent cursors, one for telegrams and
 * one for events, and gets what follows each. The query is checked and the connection status
 * copied on the calling thread. The database work then runs on the blocking pool with values of
 * its own, so it does not touch the App reference after the handler returns. A failure there is
 * answered as plain text with status 500.
 */
#include "core/api/api_sync.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "http/rt.hpp"
#include "store/store.hpp"

namespace api_sync {
namespace {

constexpr http::Field kSyncQ[] = {
    {"since", http::Kind::Int, false},
    {"ev", http::Kind::Int, false},
    {"limit", http::Kind::Int, false},
};

int64_t int_or(const nlohmann::json& q, const char* name, int64_t fallback) {
  auto it = q.find(name);
  return it == q.end() ? fallback : it->get<int64_t>();
}

}  // namespace

int64_t sync_limit(std::optional<int64_t> limit) {
  if (!limit) return kDefaultRows;
  // Out-of-range values are corrected, not refused: 0 or -5 becomes 1, and 50000 becomes 20000.
  return std::clamp<int64_t>(*limit, 1, kMaxRows);
}

void sync_out(const App& app, http::Request&& req, http::Reply reply) {
  nlohmann::json q;
  if (auto rej = http::read_query(req, kSyncQ, q)) return reply(rej->response());
  const int64_t since = int_or(q, "since", 0), ev = int_or(q, "ev", 0);
  const int64_t limit = sync_limit(q.contains("limit") ? std::optional(q["limit"].get<int64_t>()) : std::nullopt);
  nlohmann::json iface = nlohmann::json::object();
  {
    // The lock covers just these two copies and is released before the database work is queued.
    std::lock_guard lk(app.status->m);
    iface["host"] = app.status->s.host;
    iface["state"] = app.status->s.state;
  }
  rt::blocking([db_path = app.db, since, ev, limit, iface = std::move(iface), reply = std::move(reply)]() mutable {
    try {
      auto db = store::open_readonly(db_path);
      if (!db) return reply(http::text(500, db.error().message));
      // One read transaction: the telegrams, the events and the epoch of one state of the file.
      (void)store::exec(*db, "BEGIN");
      auto tel = store::sync_since(*db, since, limit);
      if (!tel) return reply(http::text(500, tel.error().message));
      // Events have a fixed cap of their own; the limit parameter applies to telegrams alone.
      auto evs = store::events_since(*db, ev, kEventRows);
      if (!evs) return reply(http::text(500, evs.error().message));
      auto epoch = store::get_meta(*db, "sync_epoch");
      (void)store::exec(*db, "COMMIT");
      nlohmann::json j = nlohmann::json::object();
      // Without an epoch the key is left out, not sent as null.
      if (epoch) j["epoch"] = *epoch;
      j["ev"] = *evs;
      j["iface"] = std::move(iface);
      j["tel"] = *tel;
      j["version"] = version::kVersion;
      reply(http::json(200, j));
    } catch (const std::exception& e) {
      reply(http::text(500, e.what()));
    }
  });
}

}  // namespace api_sync
