#pragma once
// Endpoints of sending and interface discovery: /api/send, /api/send-config, /api/sent, /api/search.
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/app.hpp"
#include "http/http.hpp"
#include "knxip/knxip.hpp"

namespace api_send {

// POST /api/send: one group read or write through a short tunnel of its own.
void send_telegram(const App& app, http::Request&& req, http::Reply reply);
// GET /api/send-config: {"enabled": bool}.
void send_config_get(const App& app, http::Request&& req, http::Reply reply);
// POST /api/send-config: switch sending for the plant (local peers only).
void send_config_post(const App& app, http::Request&& req, http::Reply reply);
// GET /api/sent: the newest 500 rows of the sent log.
void sent_log(const App& app, http::Request&& req, http::Reply reply);
// GET /api/search: KNXnet/IP interfaces and routers on the reachable networks.
void search(const App& app, http::Request&& req, http::Reply reply);

// The telegram a POST /api/send body asks for.
struct Job {
  std::string ga_text;  // as received
  uint16_t ga = 0;
  bool read = false;
  knxip::GroupValue value{knxip::GroupValue::Read{}};
  std::string label;
};

// Checks of a decoded body, in order: group address, kind, value. The job, or the 400 answer.
std::variant<Job, http::Response> read_job(const nlohmann::json& body);

}  // namespace api_send
