// The live feed (/api/live) and the history reads (/api/telegrams, /api/events).
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/api/api_knx.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "http/websocket.hpp"
#include "http/rt.hpp"
#include "store/store.hpp"

namespace api_knx {

// ---------------------------------------------------------------------------------------------
// Live feed
//
// One connection takes one item from its receiver at a time and asks for the next only after
// the previous message was written. A page that stops reading therefore holds nothing but its
// place in the broadcast ring; once it is more than a ring behind, it gets the lag notice and
// then the batches still held. The writer only ever runs the receiver's callback, which posts.

namespace {

constexpr std::string_view kLagged = R"({"lagged":true})";

struct LiveConn {
  std::mutex m;
  std::shared_ptr<http::WebSocket> ws;
  std::optional<writer::LiveReceiver> rx;
  bool sending = false;  // a message is being written; its completion takes the next item
  bool ended = false;
};
using LivePtr = std::shared_ptr<LiveConn>;

void end_live(const LivePtr& c) {
  std::lock_guard lk(c->m);
  c->ended = true;
  c->rx.reset();
}

// Takes the next item, if any, and writes it.
void pump(const LivePtr& c) {
  std::shared_ptr<const writer::LiveBatch> batch;
  bool lagged = false;
  {
    std::lock_guard lk(c->m);
    if (c->ended || c->sending) return;
    auto r = c->rx->try_recv();
    switch (r.kind) {
      case broadcast::Recv<writer::LiveBatch>::empty:
        return;
      case broadcast::Recv<writer::LiveBatch>::closed:
        // The plant is gone: nothing will ever come again.
        c->ended = true;
        c->rx.reset();
        http::ws_drop(c->ws);
        return;
      case broadcast::Recv<writer::LiveBatch>::lagged:
        lagged = true;
        break;
      case broadcast::Recv<writer::LiveBatch>::item:
        batch = std::move(r.value);
        break;
    }
    c->sending = true;
  }
  std::string text = lagged ? std::string(kLagged) : store::TelJson::batch_to_text(*batch);
  http::ws_send(c->ws, std::move(text), [c](bool ok) {
    if (!ok) return end_live(c);
    {
      std::lock_guard lk(c->m);
      c->sending = false;
    }
    pump(c);
  });
}

void live_socket(std::shared_ptr<http::WebSocket> ws, writer::LiveReceiver rx) {
  auto c = std::make_shared<LiveConn>();
  c->ws = ws;
  c->rx.emplace(std::move(rx));
  // Runs on the writer's thread: never block there.
  c->rx->on_ready([weak = std::weak_ptr<LiveConn>(c)] {
    if (auto c = weak.lock()) rt::post([c] { pump(c); });
  });
  // The connection owns the loop's state until it ends.
  http::ws_on_close(ws, [c] { end_live(c); });
  pump(c);  // batches stored since the upgrade request are waiting already
}

}  // namespace

void live(const App& app, http::Request&& req, http::Reply reply) {
  if (auto refusal = http::ws_refusal(req)) return reply(std::move(*refusal));
  // Subscribed now, so that nothing stored while the upgrade is answered is missed.
  auto rx = std::make_shared<writer::LiveReceiver>(app.live.subscribe());
  http::Response res;
  res.upgrade = [rx](std::shared_ptr<http::WebSocket> ws) { live_socket(std::move(ws), std::move(*rx)); };
  reply(std::move(res));
}

// ---------------------------------------------------------------------------------------------
// History

TelRange tel_range(const TelQ& q) {
  TelRange r;
  r.since_id = q.since_id.value_or(0);
  if (q.from_ms) {
    double us = *q.from_ms * 1000.0;
    constexpr double kTop = 9223372036854775808.0;  // 2^63
    if (std::isnan(us) || us <= 0)
      r.from_us = 0;
    else if (us >= kTop)
      r.from_us = std::numeric_limits<int64_t>::max();
    else
      r.from_us = static_cast<int64_t>(us);  // cut toward zero
  }
  r.limit = std::clamp<int64_t>(q.limit.value_or(kDefaultRows), 0, store::kMaxRows);
  return r;
}

namespace {

// The answer is sent while the rows are read (one statement, so one state of the database), so
// even a million rows never sit in memory in one piece.
void read_history(const std::string& db_path, TelRange range, http::Reply reply) {
  auto db = store::open_readonly(db_path);
  if (!db) return reply(http::text(500, db.error().message));
  auto rows = store::read_since_stream(std::move(*db), range.since_id, range.from_us, range.limit);
  if (!rows) return reply(http::text(500, rows.error().message));
  http::Response res = http::raw_json(200, {});
  res.stream = [rows = std::move(*rows), first = true](std::string& out) mutable {
    if (first) out += R"({"rows":)";
    first = false;
    bool more = rows(out);
    if (!more) out += '}';
    return more;
  };
  reply(std::move(res));
}

constexpr http::Field kTelQ[] = {
    {"since_id", http::Kind::Int, false},
    {"from_ms", http::Kind::Float, false},
    {"limit", http::Kind::Int, false},
};

}  // namespace

void telegrams(const App& app, http::Request&& req, http::Reply reply) {
  nlohmann::json q;
  if (auto rej = http::read_query(req, kTelQ, q)) return reply(rej->response());
  TelQ tq;
  if (q.contains("since_id")) tq.since_id = q["since_id"].get<int64_t>();
  if (q.contains("from_ms")) tq.from_ms = q["from_ms"].get<double>();
  if (q.contains("limit")) tq.limit = q["limit"].get<int64_t>();
  rt::blocking([db = app.db, range = tel_range(tq), reply = std::move(reply)] { read_history(db, range, reply); });
}

void events(const App& app, http::Request&&, http::Reply reply) {
  rt::blocking([db = app.db, reply = std::move(reply)] {
    std::vector<store::EventJson> rows;
    if (auto conn = store::open_readonly(db)) rows = store::recent_events(*conn, kEventRows);
    nlohmann::json j = nlohmann::json::object();
    j["events"] = store::EventJson::list_to_json(rows);
    reply(http::json(200, j));
  });
}

}  // namespace api_knx
