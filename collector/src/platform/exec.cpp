#include "platform/exec.hpp"

#include <linux/close_range.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/docfile.hpp"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Closes the descriptor it holds when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::strerror(errno));
  Pipe p;
  p.read.fd = fds[0];
  p.write.fd = fds[1];
  return p;
}

// Reads what is available on `fd` into `into`. Returns false once the writing side is closed (or the
// descriptor failed), so the caller stops watching it.
bool read_some(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// Signals that the child gets back at their default action, whatever this process does with them.
sigset_t default_signals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGXFSZ, SIGUSR1, SIGUSR2})
    sigaddset(&s, sig);
  return s;
}

void fill_status(int wstatus, RunResult& r) {
  if (WIFEXITED(wstatus)) {
    r.exit_code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.signal = WTERMSIG(wstatus);
  }
}

}  // namespace

Result<RunResult> run(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit) {
  if (argv.empty()) return Error("kein Programm angegeben");
  const std::string& prog = argv.front();

  auto out = make_pipe();
  if (!out) return out.error().context(prog + " konnte nicht gestartet werden");
  auto err = make_pipe();
  if (!err) return err.error().context(prog + " konnte nicht gestartet werden");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err->write.fd, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults = default_signals();
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error(std::strerror(rc)).context(prog + " konnte nicht gestartet werden");
  out->write.reset();
  err->write.reset();
  ::fcntl(out->read.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(err->read.fd, F_SETFL, O_NONBLOCK);

  RunResult result;
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  std::array<bool, 2> open{true, true};
  const std::array<int, 2> fds{out->read.fd, err->read.fd};
  const auto deadline = Clock::now() + time_limit;

  for (;;) {
    std::array<pollfd, 2> pfds{};
    nfds_t n = 0;
    std::array<int, 2> which{};
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      pfds[n] = pollfd{fds[i], POLLIN, 0};
      which[n++] = i;
    }
    // Short waits so that a child that has ended is noticed although a grandchild holds the pipes.
    int prc = ::poll(pfds.data(), n, 20);
    if (prc > 0) {
      for (nfds_t k = 0; k < n; ++k) {
        if (pfds[k].revents == 0) continue;
        int i = which[k];
        if (!read_some(fds[i], *sinks[i])) open[i] = false;
      }
    }
    int wstatus = 0;
    pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) {
      for (int i = 0; i < 2; ++i)
        if (open[i]) read_some(fds[i], *sinks[i]);
      fill_status(wstatus, result);
      return result;
    }
    if (w < 0 && errno != EINTR) return Error(std::strerror(errno)).context(prog + ": Warten fehlgeschlagen");
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      return Error(prog + " antwortet nicht (nach " + std::to_string(time_limit.count()) +
                   " ms beendet)");
    }
  }
}

Status restart_self(const std::filesystem::path& program) {
  // This process's arguments, NUL-separated, the program name first.
  std::vector<std::string> args{program.string()};
  auto own = docfile::read("/proc/self/cmdline");
  const std::string cmdline = own ? *own : std::string();
  for (size_t i = cmdline.find('\0'); i != std::string::npos && i + 1 < cmdline.size();) {
    size_t end = cmdline.find('\0', i + 1);
    args.push_back(cmdline.substr(i + 1, end - i - 1));
    i = end;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // Only the standard descriptors go over: an inherited listening socket would keep the new program
  // from binding its port. (Where close_range is missing, descriptors keep their own flags.)
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  std::string why = std::strerror(errno);
  std::fprintf(stderr, "Neustart fehlgeschlagen: %s\n", why.c_str());
  return Error(why).context("Neustart fehlgeschlagen");
}

}  // namespace platform
