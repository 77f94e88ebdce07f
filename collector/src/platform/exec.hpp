#pragma once
// Running helper programs: always an argument list handed to the kernel, never a shell.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace platform {

// How a finished child ended and what it wrote.
struct RunResult {
  int exit_code = -1;  // -1 when it was ended by a signal
  int signal = 0;      // the ending signal, else 0
  std::string out;     // standard output
  std::string err;     // standard error

  bool success() const { return exit_code == 0; }
};

// Starts argv[0] (looked up in PATH when it has no "/") with the remaining arguments, standard input
// from /dev/null, the environment of this process, and waits for it, collecting standard output and
// standard error. A child still running after `time_limit` is killed and that is an error; so is a
// program that cannot be started. Output left behind by grandchildren that keep the pipes open is not
// waited for once the child itself has ended.
Result<RunResult> run(const std::vector<std::string>& argv,
                      std::chrono::milliseconds time_limit = std::chrono::seconds(30));

// Replaces this process with `program`, passing this process's arguments (without the program name)
// and environment; descriptors above 2 are closed on the way. Returns only when that failed, after
// writing "Neustart fehlgeschlagen: …" to standard error.
Status restart_self(const std::filesystem::path& program);

}  // namespace platform
