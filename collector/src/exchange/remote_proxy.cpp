// Forwarding one configuration request to a customer's collector.
#include "base/http_client.hpp"
#include "exchange/remote.hpp"

namespace remote {

Forwarded proxy(const tunnel::IfaceConfig& cfg, const std::string& method, const std::string& path,
                const std::optional<std::string>& body, const Timings& t) {
  httpc::Request req;
  req.method = method;
  // The path follows the port number directly, so it must begin with "/".
  req.url = base_address(cfg) + path;
  req.headers.emplace_back("Cookie", cookie(cfg.key));
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  httpc::Options opt;
  opt.connect_timeout = t.connect;
  opt.timeout = t.proxy_total;
  opt.max_body = kMaxAnswer;
  auto out = httpc::send(req, opt);
  // An answer's status is handed on as it came; the 502 below stands for a request that failed.
  if (out) return {out.value().status, std::move(out.value().body)};
  nlohmann::json j = {{"error", "Kunden-Collector nicht erreichbar – VPN verbunden? (" + out.error().text + ")"}};
  // By default dump() throws on text that is not valid UTF-8; with "replace" a stray byte in the
  // error text cannot do that.
  return {502, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace remote
