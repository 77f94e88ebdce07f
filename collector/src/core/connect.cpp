/*
 * Swaps a plant's connection under the slot's mutex: stopping hands its lock back, starting fills
 * the slot under that lock, and a shared future tells a later stop when the task has ended.
 */
#include "core/connect.hpp"

#include <future>
#include <spdlog/spdlog.h>

#include "store/store.hpp"
#include "exchange/remote.hpp"
#include "knx/tunnel.hpp"

std::optional<tunnel::IfaceConfig> stored_iface(const std::string& db) {
  auto conn = store::open_readonly(db);
  if (!conn) return std::nullopt;
  auto text = store::get_meta(*conn, "iface");
  if (!text) return std::nullopt;
  auto cfg = tunnel::IfaceConfig::from_json(*text);
  if (!cfg) return std::nullopt;
  return std::move(*cfg);
}

void start_conn(const App& app, const tunnel::IfaceConfig& cfg) {
  // The slot stays locked from the stop of the old task until the new one is in place.
  auto lk = stop_conn(app);
  Conn c;
  auto done = std::make_shared<std::promise<void>>();
  c.task = done->get_future().share();
  // Must run at most once per connection: a second set_value on the same promise throws.
  auto finish = [done] { done->set_value(); };
  if (cfg.mode == "collector") {
    remote::run(cfg, app.db, app.status, app.tx, c.stop.receiver(), finish);
  } else {
    tunnel::run(cfg, app.status, app.tx, c.stop.receiver(), finish);
  }
  app.conn->conn = std::move(c);
}

std::unique_lock<std::mutex> stop_conn(const App& app) {
  std::unique_lock lk(app.conn->m);
  std::optional<Conn> c = std::move(app.conn->conn);
  // A moved-from optional still holds a value, so only this reset marks the slot empty.
  app.conn->conn.reset();
  if (c) {
    c->stop.stop();
    if (c->task.valid()) c->task.wait_for(std::chrono::seconds(3));
  }
  return lk;
}
