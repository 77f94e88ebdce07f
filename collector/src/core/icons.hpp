#pragma once
// The application icon as PNG: 180 × 180 and 512 × 512 pixels.
#include <string_view>
namespace icons {
std::string_view small();
std::string_view large();
}  // namespace icons
