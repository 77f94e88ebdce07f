/*
 * Lets the page operate a customer's collector through this one. remote_iface loads the stored
 * interface, plan turns the action into a fixed method, path and body, remote::proxy sends it, and
 * shape turns the answer into what the page gets. The page chooses among known actions and never
 * supplies a path. plan and shape work on their arguments alone, without database or network.
 */
#include "core/api/api_remote.hpp"

#include <nlohmann/json.hpp>

#include "core/connect.hpp"
#include "exchange/remote.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "http/rt.hpp"

namespace api_remote {
namespace {

constexpr http::Field kRemoteIfaceReq[] = {
    {"action", http::Kind::String, true},
    {"nets", http::Kind::String, false, true},
    {"iface", http::Kind::Object, false, true},
    {"auto", http::Kind::Bool, false, true},
};

// Only digits, ',', '.' and '/': the query needs no further encoding.
std::string filter_nets(const std::string& nets) {
  std::string out;
  for (char c : nets)
    if ((c >= '0' && c <= '9') || c == ',' || c == '.' || c == '/') out += c;
  return out;
}

// Folds null and absent into nullptr, matching the fields that may be null. The pointer refers
// into body and is valid only as long as body is.
const nlohmann::json* member(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::variant<Forward, http::Response> plan(const nlohmann::json& body) {
  const std::string action = body.at("action").get<std::string>();
  if (action == "status") return Forward{"GET", "/api/status", std::nullopt};
  if (action == "search") {
    const auto* nets = member(body, "nets");
    return Forward{"GET", "/api/search?nets=" + (nets ? filter_nets(nets->get<std::string>()) : ""), std::nullopt};
  }
  if (action == "connect") {
    const auto* iface = member(body, "iface");
    if (!iface) return http::error_json(400, "Schnittstelle fehlt");
    auto cfg = tunnel::IfaceConfig::from_value(*iface);
    if (!cfg) return http::text(422, cfg.error().message);
    // The mode "collector" marks a plant that takes its data from another collector; it is not
    // passed on as a setting for the customer's own.
    if (cfg->mode == "collector") return http::error_json(400, "Ungültige IP-Adresse");
    // Dropped before serialising, so the forwarded configuration is built without a key.
    cfg->key.reset();
    return Forward{"POST", "/api/connect", cfg->to_json_text()};
  }
  if (action == "disconnect") return Forward{"POST", "/api/disconnect", std::string("{}")};
  if (action == "update-status") return Forward{"GET", "/api/self-update", std::nullopt};
  if (action == "update-now") return Forward{"POST", "/api/self-update", std::string(R"({"action":"now"})")};
  if (action == "update-auto") {
    const auto* a = member(body, "auto");
    // A missing or null "auto" means switching on.
    bool on = a ? a->get<bool>() : true;
    return Forward{"POST", "/api/self-update", std::string(on ? R"({"action":"auto","auto":true})"
                                                              : R"({"action":"auto","auto":false})")};
  }
  return http::error_json(400, "Unbekannte Aktion");
}

http::Response shape(const std::string& action, int status, const std::string& text) {
  // Anything that is not a three-digit status, such as 0, becomes 502 before it is used in a
  // response.
  if (status < 100 || status > 999) status = 502;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  // Parsing reports failure by a discarded value and does not throw. An HTML error page with
  // status 404 thus becomes the JSON error "HTTP 404", and empty text takes the same path.
  if (j.is_discarded()) {
    return http::error_json(status, status == 401 ? "Kennwort für den Kunden-Collector stimmt nicht"
                                                  : "HTTP " + std::to_string(status));
  }
  // The status document is cut to what the page shows; a failed forwarding keeps its error.
  if (action == "status" && status >= 200 && status < 300) {
    nlohmann::json out = nlohmann::json::object();
    // Keys the customer's collector did not send are set to null, so the page finds all four in
    // any case.
    for (const char* k : {"connection", "iface", "lan", "version"})
      out[k] = j.is_object() && j.contains(k) ? j[k] : nlohmann::json(nullptr);
    return http::json(status, out);
  }
  return http::raw_json(status, text);  // the customer's answer as it came
}

void remote_iface(const App& app, http::Request&& req, http::Reply reply) {
  nlohmann::json body;
  if (auto rej = http::read_json(req, kRemoteIfaceReq, body)) return reply(rej->response());
  rt::blocking([db = app.db, body = std::move(body), reply = std::move(reply)] {
    std::string action;
    int status = 500;
    std::string text;
    try {
      auto cfg = stored_iface(db);
      if (!cfg || cfg->mode != "collector")
        return reply(http::error_json(400, "Diese Anlage holt ihre Daten nicht von einem Collector beim Kunden."));
      auto p = plan(body);
      if (auto* refusal = std::get_if<http::Response>(&p)) return reply(std::move(*refusal));
      const auto& f = std::get<Forward>(p);
      // Set only once plan has succeeded. If something throws earlier, action is still empty and
      // shape makes "HTTP 500" from the empty text.
      action = body.at("action").get<std::string>();
      auto answer = remote::proxy(*cfg, f.method, f.path, f.body);
      status = answer.status;
      text = std::move(answer.body);
    } catch (const std::exception&) {
      status = 500;  // the forwarding failed unexpectedly: as an answer of 500 without text
      text.clear();
    }
    reply(shape(action, status, text));
  });
}

}  // namespace api_remote
