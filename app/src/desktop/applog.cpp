/*
 * Appends timestamped lines to the log file; each call opens and closes the file itself, so
 * threads share no descriptor.
 */
#include "desktop/applog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/paths.hpp"

namespace desktop {

std::filesystem::path log_path() { return platform::log_dir() / "app.log"; }

void log(std::string_view message) {
  const auto path = log_path();
  // With an error code, create_directories reports failure without throwing; if the folder is
  // still missing, the open below fails and the message is dropped.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  std::string line = "[" + std::to_string(secs < 0 ? 0 : secs) + "] ";
  line += message;
  line += '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write per line, so lines of several threads never interleave.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace desktop
