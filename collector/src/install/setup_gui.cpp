#include "install/setup_gui.hpp"

namespace setup_gui {
// The setup page server comes with the installation work; until then setup mode says so plainly.
Status run() { return Error("Der Einrichtungsmodus ist in dieser Version noch nicht verfügbar"); }
}  // namespace setup_gui
