/*
 * Holds the one State that the shell's threads share, copies values out of it under its mutex, and
 * appends traced events to a file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "base/env.hpp"
#include "shell/shell.hpp"

namespace shell {

State& state() {
  static State s;
  return s;
}

uint16_t port() {
  std::lock_guard lock(state().m);
  return state().port;
}

void stop_own_collector() {
  std::shared_ptr<desktop::Child> child;
  uint16_t p = 0;
  {
    // The lock covers only the copying, so port() need not wait while the collector is being
    // stopped; the shared pointer keeps the child alive meanwhile.
    std::lock_guard lock(state().m);
    child = state().child;
    p = state().port;
  }
  desktop::stop_own_collector(child, p);
}

// json_fields goes into the line unchanged, so it must be finished JSON members without braces,
// such as "port":8780.
void trace(const std::string& event, const std::string& json_fields) {
  static const auto path = env::get("BV_APP_TRACE");
  if (!path || path->empty()) return;
  static const auto start = std::chrono::steady_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::string line = "{\"event\":\"" + event + "\",\"ms\":" + std::to_string(ms.count()) +
                     (json_fields.empty() ? "" : "," + json_fields) + "}\n";
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace shell
