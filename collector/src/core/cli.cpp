#include "core/cli.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "base/env.hpp"

extern char** environ;

namespace cli {
namespace {

// Runs /bin/stty with one argument on our own standard input (the terminal); outcome ignored.
void stty(const char* arg) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("stty"), const_cast<char*>(arg), nullptr};
  if (posix_spawn(&pid, "/bin/stty", nullptr, nullptr, argv, environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
  }
}

std::optional<std::string> ask_once(const char* prompt) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  stty("-echo");
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  // getline stops at '\n'; a line that ended at EOF without one still counts as read.
  stty("echo");
  std::fputs("\n", stdout);
  std::fflush(stdout);
  if (!got) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> ask_password() {
  if (!isatty(STDIN_FILENO)) return std::nullopt;
  auto a = ask_once("Zugangskennwort für diesen Collector (mind. 6 Zeichen): ");
  if (!a) return std::nullopt;
  auto b = ask_once("Kennwort wiederholen: ");
  if (!b) return std::nullopt;
  if (*a == *b) return a;
  std::fputs("Die Kennwörter stimmen nicht überein.\n", stderr);
  return std::nullopt;
}

std::string setup_log_path() {
  auto dir = env::get_nonempty("TMPDIR").value_or("/tmp");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/bv-collector-setup.log";
}

Status report(Status r) {
  std::string text = r.ok() ? std::string("OK") : "FEHLER: " + r.error().message;
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  // Never follow a link planted at the well-known name; the log is private to the user.
  int fd = ::open(setup_log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
  }
  return r;
}

}  // namespace cli
