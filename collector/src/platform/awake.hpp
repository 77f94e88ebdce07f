#pragma once
// Keeps the machine from idle sleep for the life of the process (a logind inhibitor lock).
namespace awake {
void hold();
}
