#include "platform/paths.hpp"

#include <cstdlib>
#include <string>

namespace platform {
namespace {

// XDG base directory rule: the variable counts only when it holds an absolute path;
// otherwise the default below HOME applies.
std::filesystem::path xdg_base(const char* var, const char* fallback_below_home) {
  if (const char* v = std::getenv(var); v && *v) {
    std::filesystem::path p(v);
    if (p.is_absolute()) return p;
  }
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home && *home) ? std::filesystem::path(home) : std::filesystem::path(".");
  return base / fallback_below_home;
}

}  // namespace

std::filesystem::path data_dir() { return xdg_base("XDG_DATA_HOME", ".local/share") / "Busvane"; }

std::filesystem::path log_dir() { return xdg_base("XDG_STATE_HOME", ".local/state") / "Busvane"; }

}  // namespace platform
