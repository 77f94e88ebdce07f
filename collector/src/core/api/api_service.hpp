#pragma once
// The service endpoints: the state of the user service, and installing or removing the running
// executable itself as that service. They act on the machine, not on a plant.
#include "core/app.hpp"
#include "http/http.hpp"

namespace api_service {
// GET /api/service: the installation state.
void service_status(const App& app, http::Request&& req, http::Reply reply);
// POST /api/service {"action": "install" | "uninstall"}, from this machine's loopback only.
void service_action(const App& app, http::Request&& req, http::Reply reply);
}  // namespace api_service
