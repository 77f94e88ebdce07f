/*
 * Embeds two PNG files and exposes each through an accessor function.
 */
#include "core/icons.hpp"

#include "base/embed.hpp"

namespace icons {
BV_EMBED(small, "icons/icon-180.png")
BV_EMBED(large, "icons/icon-512.png")
}  // namespace icons
