#pragma once
// Path prefixes taken from request headers (x-ingress-path, x-bv-plant-base).
#include <string_view>

namespace guard {
// The value begins with "/" and holds only ASCII letters, digits, "/", "_" and "-" (nothing that
// could end a quoted text or a path).
bool safe_prefix(std::string_view v);
}  // namespace guard
