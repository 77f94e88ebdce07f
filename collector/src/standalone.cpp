#include "standalone.hpp"

namespace standalone {
// Unattended operation (user service and standalone copy) is not built yet.
Status setup_standalone(const std::optional<std::string>&, bool) {
  return Error("Dauerbetrieb ist in dieser Version noch nicht verfügbar");
}
Status remove_standalone() { return Error("Dauerbetrieb ist in dieser Version noch nicht verfügbar"); }
}  // namespace standalone
