#include "plants.hpp"

namespace plants {
// Placeholder until the store and the plant lifecycle are wired in: serves no routes.
std::string default_db_path() { return "collector.db"; }
Result<http::Handler> start_all(const std::string&, const std::optional<std::string>&, uint16_t) {
  http::Router r;
  return r.handler();
}
void after_start(const std::string&) {}
http::ServerOptions server_options() { return {}; }
}  // namespace plants
