#include "install/selfupdate.hpp"

#include <spdlog/spdlog.h>

#include "install/service.hpp"

namespace selfupdate {
// Updating from a signed manifest is not built yet: the standalone copy says so once.
void spawn(const std::string&) {
  if (service::is_standalone()) spdlog::info("Automatische Aktualisierung ist in dieser Version noch nicht verfügbar");
}
}  // namespace selfupdate
