// Connecting a plant to its data source, disconnecting it, and the identity answer.
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "core/api/api_knx.hpp"
#include "core/connect.hpp"
#include "core/guard_core.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "knxip/knxip.hpp"
#include "core/plants.hpp"
#include "http/rt.hpp"
#include "install/service.hpp"
#include "store/store.hpp"
#include "base/text.hpp"

namespace api_knx {

bool is_collector_host(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::string ident_text(bool service, std::string_view token) {
  nlohmann::json j = nlohmann::json::object();
  j["product"] = "busvane-collector";
  j["service"] = service;
  j["token"] = std::string(token);
  j["version"] = version::kVersion;
  return http::dump(j);
}

namespace {

constexpr std::string_view kCollectorMode = "collector";

// One connect or disconnect per plant at a time: the stored settings, the pull cursors and the
// running connection always come from the same request.
std::shared_ptr<std::mutex> plant_lock(const std::string& db) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lk(m);
  auto& slot = locks[db];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Stores the values together (all or none).
Status write_meta(const std::string& db, std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  auto conn = store::open(db);
  if (!conn) return conn.error();
  return store::transaction(*conn, [&]() -> Status {
    for (auto [k, v] : kv)
      if (auto s = store::set_meta(*conn, k, v); !s) return s;
    return Unit{};
  });
}

std::optional<std::string> opt_text(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

constexpr http::Field kConnectReq[] = {
    {"host", http::Kind::String, true},
    {"port", http::Kind::UInt, false, false, 0, 65535},
    {"mode", http::Kind::String, false},
    {"key", http::Kind::String, false, true},
    {"password", http::Kind::String, false, true},
};

// Checks and completes the settings; an error answer when they are refused.
std::optional<http::Response> settle(const App& app, const nlohmann::json& body, tunnel::IfaceConfig& cfg,
                                     bool& reset_cursors) {
  cfg.host = body["host"].get<std::string>();
  if (body.contains("port")) cfg.port = static_cast<uint16_t>(body["port"].get<uint64_t>());
  cfg.mode = opt_text(body, "mode").value_or(tunnel::default_mode());
  cfg.key.reset();
  reset_cursors = false;
  if (cfg.mode != kCollectorMode) {
    // An interface or router: an IPv4 address; the host is kept as sent.
    if (!text::parse_ipv4(text::trim(cfg.host))) return http::error_json(400, "Ungültige IP-Adresse");
    return std::nullopt;
  }
  cfg.host = std::string(text::trim(cfg.host));
  if (!is_collector_host(cfg.host)) return http::error_json(400, "Ungültige Adresse");
  auto stored = stored_iface(app.db);
  auto password = opt_text(body, "password");
  std::string_view pw = password ? text::trim(*password) : std::string_view{};
  if (!pw.empty()) {
    cfg.key = guard::password_hash(pw);
  } else if (stored && stored->key && stored->mode == kCollectorMode && stored->host == cfg.host) {
    // A stored key belongs to the collector it was made for: another host needs its password.
    cfg.key = stored->key;
  } else {
    return http::error_json(400, "Bitte das Zugangskennwort des Kunden-Collectors eingeben.");
  }
  reset_cursors = !(stored && stored->mode == kCollectorMode && stored->host == cfg.host &&
                    stored->port == cfg.port);
  return std::nullopt;
}

}  // namespace

void connect(const App& app, http::Request&& req, http::Reply reply) {
  nlohmann::json body;
  if (auto rej = http::read_json(req, kConnectReq, body)) return reply(rej->response());
  rt::blocking([app = app.clone(), body = std::move(body), reply = std::move(reply)] {
    auto serial = plant_lock(app.db);
    std::lock_guard one_at_a_time(*serial);
    tunnel::IfaceConfig cfg;
    bool reset_cursors = false;
    if (auto refusal = settle(app, body, cfg, reset_cursors)) return reply(std::move(*refusal));
    // The old source stops before anything of the new one is written, so a pull task that is
    // still running cannot write its cursors over the reset.
    stop_conn(app).unlock();
    const std::string iface = cfg.to_json_text();
    Status stored = reset_cursors ? write_meta(app.db, {{"remote_tel", "0"}, {"remote_ev", "0"}, {"remote_epoch", ""},
                                                      {"iface", iface}})
                                  : write_meta(app.db, {{"iface", iface}});
    // Settings that were not stored are not started either: the plant stays disconnected.
    if (!stored) return reply(http::write_failed(stored.error()));
    start_conn(app, cfg);
    reply(http::ok_json());
  });
}

void disconnect(const App& app, http::Request&&, http::Reply reply) {
  rt::blocking([app = app.clone(), reply = std::move(reply)] {
    auto serial = plant_lock(app.db);
    std::lock_guard one_at_a_time(*serial);
    stop_conn(app).unlock();
    Status stored = write_meta(app.db, {{"iface", ""}});
    reply(stored ? http::ok_json() : http::write_failed(stored.error()));
  });
}

void ident(const App&, http::Request&&, http::Reply reply) {
  // Only the process environment is asked: whether this process is the service, and its token.
  bool service = service::status_of(std::nullopt).running_as_service;
  const char* token = std::getenv("BV_TOKEN");
  std::string_view tv = token ? std::string_view(token) : std::string_view{};
  if (!http::valid_utf8(tv)) tv = {};
  reply(http::raw_json(200, ident_text(service, tv)));
}

}  // namespace api_knx
