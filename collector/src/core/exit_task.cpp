#include "core/exit_task.hpp"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <spdlog/spdlog.h>
#include <thread>
#include <vector>

#include "http/rt_asio.hpp"
#include "install/service.hpp"

namespace exit_task {

namespace asio = boost::asio;

bool drain(const PlantRegistry& registry, std::chrono::milliseconds limit) {
  std::vector<App> apps;
  {
    std::shared_lock lk(registry.m);
    for (const auto& row : registry.rows) apps.push_back(row.app.clone());
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Captures end first, each handing over what it already received, so the writers get it too.
  std::vector<Conn> conns;
  for (const auto& app : apps) {
    // A connection change holds the slot across its own stop (up to 3 s): wait no longer than
    // the exit may take.
    std::unique_lock lk(app.conn->m, std::try_to_lock);
    while (!lk.owns_lock() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lk.try_lock();
    }
    if (!lk.owns_lock()) continue;
    if (app.conn->conn) conns.push_back(std::move(*app.conn->conn));
    app.conn->conn.reset();
  }
  for (const auto& c : conns) c.stop.stop();
  for (const auto& c : conns)
    if (c.task.valid()) c.task.wait_until(deadline);
  for (const auto& app : apps) app.tx.close();
  bool all = true;
  for (const auto& app : apps) {
    if (!app.written.valid()) continue;
    if (app.written.wait_until(deadline) != std::future_status::ready) {
      spdlog::warn("Anlage {}: Speichern vor dem Beenden nicht abgeschlossen", app.id);
      all = false;
    }
  }
  return all;
}

namespace {

void flush_all() {
  if (auto log = spdlog::default_logger()) log->flush();
  std::fflush(nullptr);
}

[[noreturn]] void end_process() {
  flush_all();
  ::_exit(0);
}

// How long the service waits for its manager to end it.
constexpr std::chrono::seconds kManagerLimit{10};

}  // namespace

void finish(const PlantRegistry& registry) {
  drain(registry);
  end_process();
}

void on_stop_signals(std::shared_ptr<PlantRegistry> registry) {
  // Lives as long as the process; once caught, a repeated signal waits in the set unanswered
  // instead of cutting the exit short.
  auto* signals = new asio::signal_set(rt::io(), SIGTERM, SIGINT);
  signals->async_wait([registry = std::move(registry)](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    spdlog::info("Beenden auf Signal {}", sig == SIGINT ? "SIGINT" : "SIGTERM");
    start(registry, std::chrono::milliseconds(0));  // the wait for the writers never runs on an io thread
  });
}

void start(std::shared_ptr<PlantRegistry> registry, std::chrono::milliseconds delay) {
  std::thread([registry = std::move(registry), delay] {
    std::this_thread::sleep_for(delay);
    finish(*registry);
  }).detach();
}

void hand_over(std::shared_ptr<PlantRegistry> registry, std::chrono::milliseconds delay, bool restart) {
  if (service::dry_run()) return;  // no service manager to hand over to
  std::thread([registry = std::move(registry), delay, restart] {
    std::this_thread::sleep_for(delay);
    drain(*registry);
    if (auto st = service::finish(restart); !st)
      spdlog::error("Dienst {}: {}", restart ? "neu starten" : "beenden", st.error().chain());
    flush_all();  // the manager's signal ends the process without another chance
    std::this_thread::sleep_for(kManagerLimit);
    end_process();
  }).detach();
}

}  // namespace exit_task
