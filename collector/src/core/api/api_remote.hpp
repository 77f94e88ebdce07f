#pragma once
// POST /api/remote-iface: one configuration request forwarded to the customer's collector from
// which the plant takes its recording.
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/app.hpp"
#include "http/http.hpp"

namespace api_remote {

// The request an action sends to the customer's collector.
struct Forward {
  std::string method;
  std::string path;
  std::optional<std::string> body;
};
// The read body (action, nets, iface, auto) to its request, or the refusal to answer.
std::variant<Forward, http::Response> plan(const nlohmann::json& body);

// The answer to the page from the customer's status and text.
http::Response shape(const std::string& action, int status, const std::string& text);

void remote_iface(const App& app, http::Request&& req, http::Reply reply);

}  // namespace api_remote
