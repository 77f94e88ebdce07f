#pragma once
// The shared state of one plant (App), the process-wide plant registry, and a plant's connection slot.
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "base/stop_signal.hpp"
#include "knxip/tunnel_types.hpp"
#include "store/writer.hpp"

struct PlantRegistry;

// One running capture or pull task.
struct Conn {
  StopSender stop;                 // raised (or dropped) to end the task
  std::shared_future<void> task;   // ready when the task has ended
};

// At most one connection per plant. The mutex is held across a stop (up to 3 s), so every user
// runs on the blocking pool, never on an io thread.
struct ConnSlot {
  std::mutex m;
  std::optional<Conn> conn;
};

// The file handed over to the page and not fetched yet (the pending-file endpoint).
struct PendingFileSlot {
  std::mutex m;
  std::optional<std::string> path;
};

// State of one plant. Copying duplicates the texts and shares everything else; a copy is a full
// sender of the capture channel and the live broadcast, so the writer lives while any copy does.
struct App {
  std::string db;
  std::string main_db;
  std::string id;
  std::shared_ptr<PlantRegistry> registry;
  std::optional<std::string> ui;
  std::shared_ptr<tunnel::SharedStatus> status;
  std::shared_ptr<ConnSlot> conn;
  writer::CaptureSender tx;
  writer::LiveSender live;
  std::shared_ptr<PendingFileSlot> pending;
  uint16_t port = 0;
  std::shared_future<void> written;  // ready when the plant's writer has stored its last item
  std::shared_ptr<writer::Health> health;  // how the writer's storing goes (none: not watched)

  App clone() const { return *this; }
};

struct PlantRow {
  std::string id;
  App app;
  std::shared_ptr<const http::Handler> routes;
};

struct PlantRegistry {
  mutable std::shared_mutex m;
  std::vector<PlantRow> rows;
};
