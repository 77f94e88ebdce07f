// Placeholder for the capture client until tunnel.cpp lands; delete this file together with it.
#include <spdlog/spdlog.h>

#include "tunnel.hpp"

namespace tunnel {
void run(IfaceConfig cfg, std::shared_ptr<SharedStatus> status, writer::CaptureSender, std::shared_ptr<StopSignal>,
         std::function<void()> done) {
  spdlog::warn("Aufzeichnung von {} ist in dieser Version noch nicht verfügbar", cfg.host);
  set(*status, [&](ConnStatus& s) {
    s = ConnStatus{};
    s.host = cfg.host;
    s.port = cfg.port;
    s.mode = cfg.mode;
  });
  done();
}
std::optional<std::string> local_ip_for(const std::string&) { return std::nullopt; }
}  // namespace tunnel
