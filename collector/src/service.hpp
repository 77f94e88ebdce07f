#pragma once
#include <string>
namespace service {
// Adoption of a newer program comes with the service layer.
inline void self_update(const std::string&) {}
}
