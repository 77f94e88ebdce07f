#pragma once
// The local setup page opened from the desktop (setup mode).
#include "base/error.hpp"
namespace setup_gui {
Status run();
}
