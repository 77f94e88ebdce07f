#include "api_service.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "exit_task.hpp"
#include "guard_core.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "rt.hpp"
#include "service.hpp"

namespace api_service {
namespace {

// The process ends this long after answering an install, so the answer leaves first.
constexpr std::chrono::milliseconds kExitDelay{400};
// How long the service itself waits after answering before it acts.
constexpr std::chrono::milliseconds kActDelay{200};

const http::Field kServiceReq[] = {{"action", http::Kind::String}};

Status act(bool install) {
  Status st = install ? service::install() : service::uninstall();
  if (!st) spdlog::warn("Dienst {}: {}", install ? "einrichten" : "entfernen", st.error().chain());
  return st;
}

}  // namespace

void service_status(const App&, http::Request&&, http::Reply reply) {
  reply(http::json(200, service::to_json(service::status())));
}

void service_action(const App& app, http::Request&& req, http::Reply reply) {
  nlohmann::json body;
  if (auto rejected = http::read_json(req, kServiceReq, body)) {
    reply(rejected->response());
    return;
  }
  // Installing replaces whoever serves this port; like the server-mode switch, only this machine
  // itself may do that, whatever the network setting.
  if (!guard::is_loopback(req.peer)) {
    reply(http::error_json(403, "Nur am Rechner selbst möglich"));
    return;
  }
  std::string action = body["action"].get<std::string>();
  bool install = action == "install";
  if (!install && action != "uninstall") {
    reply(http::error_json(400, "Unbekannte Aktion"));
    return;
  }
  // The service manager is driven through child processes: off the io threads.
  if (!service::status().running_as_service) {
    rt::blocking([install, registry = app.registry, reply = std::move(reply)] {
      Status st = act(install);
      if (!st) {
        reply(http::error_json(400, st.error().chain()));
        return;
      }
      reply(http::ok_json({{"restart", install}}));
      if (install) exit_task::start(registry, kExitDelay);
    });
    return;
  }
  // In the service itself, the manager ends this process as soon as it restarts or stops the unit,
  // which may be before an answer given afterwards has left; so the answer goes first.
  reply(http::ok_json({{"restart", install}}));
  rt::after(kActDelay, [install, registry = app.registry] {
    rt::blocking([install, registry] {
      if (act(install) && install) exit_task::start(registry, kExitDelay);
    });
  });
}

}  // namespace api_service
