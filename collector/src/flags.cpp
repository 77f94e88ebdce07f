#include "flags.hpp"

namespace flags {
// Reading the flags needs the store; until it is wired both stay off.
void load_from(const std::string&) {}
}  // namespace flags
