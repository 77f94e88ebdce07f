#pragma once
// Setting the collector up for unattended operation, and removing that again.
#include <optional>
#include <string>

#include "error.hpp"

namespace standalone {
Status setup_standalone(const std::optional<std::string>& password, bool lock_local);
Status remove_standalone();
}  // namespace standalone
