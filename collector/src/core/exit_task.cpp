#include "core/exit_task.hpp"

#include <unistd.h>

#include <cstdio>
#include <spdlog/spdlog.h>
#include <thread>
#include <vector>

#include "install/service.hpp"

namespace exit_task {

bool drain(const PlantRegistry& registry, std::chrono::milliseconds limit) {
  std::vector<App> apps;
  {
    std::shared_lock lk(registry.m);
    for (const auto& row : registry.rows) apps.push_back(row.app.clone());
  }
  for (const auto& app : apps) app.tx.close();
  auto deadline = std::chrono::steady_clock::now() + limit;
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
