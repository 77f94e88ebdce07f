#pragma once
// The collector this program starts itself: its process, the thread that reads its standard
// output, and how it is stopped.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace desktop {

struct Timings;

// A started collector. The process is reaped by `exited` or `stop`; after that its id is not used.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Whether it has ended (tested without waiting); the exit status text when it has.
  std::optional<std::string> exited();
  // SIGKILL unless it has ended already.
  void kill();
  // Waits up to `limit` for it to end; true when it has.
  bool wait_exit(std::chrono::milliseconds limit);

 private:
  std::mutex m_;
  pid_t pid_;
  std::optional<std::string> status_;
};

// The start token: the time since the epoch in nanoseconds, then the process id, both in
// lower-case hexadecimal without leading zeros, run together.
std::string start_token();

struct Own {
  uint16_t port = 0;
  std::shared_ptr<Child> child;
};
// Starts `program` with BV_PORT=0, a fresh BV_TOKEN and (when `fresh`) BV_FRESH=1, standard output to
// a pipe read by a detached thread, waits for its port and for its identity answer with the token.
// Fails with an English text for the user.
Result<Own> spawn_own(const std::filesystem::path& program, bool fresh, const Timings& t);

// Ends the own child, if any and if it still runs: POST /api/quit on its port, then SIGKILL when it
// has not ended within `grace` (the collector stores what its writers hold within 2 s).
void stop_own_collector(const std::shared_ptr<Child>& child, uint16_t port,
                        std::chrono::milliseconds grace = std::chrono::seconds(3));

// The reader's test of one output line: the port of a "BV_LISTENING <port>" line.
std::optional<uint16_t> listening_port(std::string_view line);

}  // namespace desktop
