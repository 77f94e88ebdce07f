#pragma once
#include <string>
// The automatic self-update of the standalone copy.
namespace selfupdate {
// Starts the update loop on its own thread when this process is the standalone copy.
void spawn(const std::string& main_db);
}
