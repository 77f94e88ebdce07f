/*
 * Closes tx on each registered app, waits for the written futures and ends the process. start
 * sleeps on a detached thread that shares ownership of the registry, then calls finish, which
 * drains, flushes and exits. drain clones the apps first, so the registry lock is not held while
 * it waits.
 */
#include "exit_task.hpp"

#include <unistd.h>

#include <cstdio>
#include <spdlog/spdlog.h>
#include <thread>
#include <vector>

namespace exit_task {

bool drain(const PlantRegistry& registry, std::chrono::milliseconds limit) {
  std::vector<App> apps;
  {
    std::shared_lock lk(registry.m);
    for (const auto& row : registry.rows) apps.push_back(row.app.clone());
  }
  for (const auto& app : apps) app.tx.close();
  // One deadline serves all apps: three slow ones share the limit instead of adding up to three
  // times it.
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

void finish(const PlantRegistry& registry) {
  drain(registry);
  if (auto log = spdlog::default_logger()) log->flush();
  std::fflush(nullptr);
  ::_exit(0);
}

void start(std::shared_ptr<PlantRegistry> registry, std::chrono::milliseconds delay) {
  std::thread([registry = std::move(registry), delay] {
    std::this_thread::sleep_for(delay);
    finish(*registry);
  }).detach();
}

}  // namespace exit_task
