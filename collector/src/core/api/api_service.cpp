#include "core/api/api_service.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/exit_task.hpp"
#include "core/guard_core.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "http/rt.hpp"
#include "install/service.hpp"

namespace api_service {
namespace {

// The process ends this long after answering, so the answer leaves first.
constexpr std::chrono::milliseconds kExitDelay{400};

const http::Field kServiceReq[] = {{"action", http::Kind::String}};

Status act(bool install, service::Ending ending) {
  Status st = install ? service::install(ending) : service::uninstall(ending);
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
  // The service manager is driven through child processes: off the io threads. In the service
  // itself the restart or stop that ends this process comes after the answer.
  rt::blocking([install, registry = app.registry, reply = std::move(reply)] {
    const bool self = service::status().running_as_service;
    Status st = act(install, self ? service::Ending::later : service::Ending::now);
    if (!st) {
      reply(http::error_json(400, st.error().chain()));
      return;
    }
    reply(http::ok_json({{"restart", install}}));
    if (self)
      exit_task::hand_over(registry, kExitDelay, install);
    else if (install)
      exit_task::start(registry, kExitDelay);
  });
}

}  // namespace api_service
