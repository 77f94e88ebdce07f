#include "awake.hpp"

namespace awake {
// The sleep inhibitor comes with the platform helpers; until then nothing is held.
void hold() {}
}  // namespace awake
