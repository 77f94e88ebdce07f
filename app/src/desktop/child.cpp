/*
 * Starts a collector process, learns its port from its output and checks by token that the process
 * answering there is the one started. A detached reader thread hands the first announced port to
 * the waiting start through a shared PortSlot, then keeps draining the pipe until it ends. Child
 * keeps the exit status behind a mutex; kill and wait_exit both go through exited, so the process
 * id is not used again once the process is reaped. Stopping asks over HTTP first and kills only
 * after the grace period.
 */
#include "desktop/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "desktop/applog.hpp"
#include "desktop/discovery.hpp"
#include "desktop/raw_http.hpp"

extern char** environ;

namespace desktop {
namespace {

using namespace std::chrono;

constexpr std::string_view kQuit =
    "POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string hex(unsigned long long v) {
  // A 64-bit value needs at most 16 digits, so the buffer cannot be too small.
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%llx", v);
  return std::string(buf, static_cast<size_t>(n));
}

// The system's text for an error number, untranslated (the user's locale may be any).
std::string english_error(int err) {
  const char* d = ::strerrordesc_np(err);
  return d ? d : "error " + std::to_string(err);
}

std::string status_text(int status) {
  // An exit code of 3 gives "exit status: 3", an end by SIGKILL gives "signal: 9".
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The first port the reader saw, handed to the waiting start.
struct PortSlot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<uint16_t> port;
  bool closed = false;  // the child's output ended

  // The first port, or nothing after `limit` or once the output ended without one.
  std::optional<uint16_t> wait(milliseconds limit) {
    std::unique_lock lock(m);
    // The condition is tested before sleeping, so a port announced before this call is not missed.
    cv.wait_for(lock, limit, [&] { return port || closed; });
    return port;
  }
};

// Reads the child's standard output for as long as it is open; only "BV_LISTENING" lines count.
void read_output(int fd, std::shared_ptr<PortSlot> slot) {
  std::string line;
  char buf[8192];
  // Reading goes on after the port is known: a pipe nobody empties would fill up and block the
  // child's writes.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        // Bytes past 64 KiB of one line are dropped, so output without line breaks cannot grow the
        // memory without limit.
        if (line.size() < 65536) line += buf[i];
        continue;
      }
      // `line` lives across reads, so an announcement split over two of them is still seen whole.
      // A last line without a line break is not examined.
      if (auto p = listening_port(line)) {
        std::lock_guard lock(slot->m);
        if (!slot->port) slot->port = p;  // the first announcement wins
        slot->cv.notify_all();
      }
      line.clear();
    }
  }
  ::close(fd);
  // Wakes a start whose child ended without announcing a port, which would otherwise sit out its
  // full time limit.
  std::lock_guard lock(slot->m);
  slot->closed = true;
  slot->cv.notify_all();
}

}  // namespace

std::optional<std::string> Child::exited() {
  std::lock_guard lock(m_);
  // A stored status is final. Once reaped, the id may be given to another process, so waitpid must
  // not see it again.
  if (status_) return status_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // A return of 0 means the child still runs and leaves the status empty. ECHILD means there is
  // nothing left to wait for, which counts as ended.
  if (r == pid_) status_ = status_text(status);
  else if (r < 0 && errno == ECHILD) status_ = "unknown";
  return status_;
}

void Child::kill() {
  // Without this test the signal could hit a foreign process that got the id after reaping. The
  // killed child still has to be reaped by a later exited or wait_exit.
  if (exited()) return;
  ::kill(pid_, SIGKILL);
}

bool Child::wait_exit(milliseconds limit) {
  const auto end = steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so a limit of zero still checks once. The wait can overrun the
    // limit by about one 20 ms pause.
    if (exited()) return true;
    if (steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

std::string start_token() {
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // 255 ns and process id 16 would give "ff10".
  return hex(ns < 0 ? 0ull : static_cast<unsigned long long>(ns)) + hex(static_cast<unsigned>(::getpid()));
}

std::optional<uint16_t> listening_port(std::string_view line) {
  constexpr std::string_view prefix = "BV_LISTENING ";
  if (!line.starts_with(prefix)) return std::nullopt;
  return text::parse_port(text::trim(line.substr(prefix.size())));
}

Result<Own> spawn_own(const std::filesystem::path& program, bool fresh, const Timings& t) {
  const std::string token = start_token();
  log("Starte " + program.string() + " mit freiem Port");

  // This program's environment, with the three variables of an own start in place.
  std::vector<std::string> env;
  auto ours = [](std::string_view kv) {
    return kv.starts_with("BV_PORT=") || kv.starts_with("BV_TOKEN=") || kv.starts_with("BV_FRESH=");
  };
  // Inherited BV_PORT and BV_TOKEN are dropped so that the values appended below are the only
  // ones. An inherited BV_FRESH is dropped only for a fresh start, which sets its own.
  for (char** e = environ; *e; ++e)
    if (!(ours(*e) && (fresh || !std::string_view(*e).starts_with("BV_FRESH=")))) env.emplace_back(*e);
  env.emplace_back("BV_PORT=0");
  env.push_back("BV_TOKEN=" + token);
  if (fresh) env.emplace_back("BV_FRESH=1");
  // The pointers lead into the strings of `env`, so `env` must stay unchanged until the spawn. The
  // null pointer ends the list.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0)
    return Error("The Collector could not be started: " + english_error(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on descriptor 1 loses the close-on-exec flag and stays open in the child, while the
  // pipe's original descriptors close on exec.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  // Nothing but the standard descriptors reaches the collector (no display or bus connection).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  // Blocked and ignored signals are inherited across exec. The child therefore starts with nothing
  // blocked and with default handling for these five, whatever this program has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A process group of its own: Ctrl-C in a terminal reaches this program, which then ends the
  // collector in order.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  // This process has given up its write end, so the reader sees the end of output once the child
  // and any heirs of its output have closed theirs. posix_spawn returns its error number, it is
  // not read from errno.
  if (rc != 0) {
    ::close(pipefd[0]);
    return Error("The Collector could not be started: " + english_error(rc));
  }
  auto child = std::make_shared<Child>(pid);
  auto slot = std::make_shared<PortSlot>();
  // The thread owns the read end and shares the slot, so both remain valid after this function
  // returns.
  std::thread(read_output, pipefd[0], slot).detach();

  auto port = slot->wait(t.announce);
  if (!port) {
    child->kill();
    return Error("The Collector did not report a port");
  }
  for (int i = 0; i < t.poll_attempts; ++i) {
    // No answer leads to another try after a pause; an answer with the wrong token ends the start
    // at once. With the defaults the pauses add up to 50 × 100 ms = 5 s, plus the time the probes
    // take.
    if (auto reply = ident(*port)) {
      if (has_token(*reply, token)) {
        log("Port " + std::to_string(*port) + ": eigener Collector antwortet → verwende ihn");
        return Own{*port, child};
      }
      child->kill();
      log("Port " + std::to_string(*port) + ": es antwortet ein anderer Collector (Token passt nicht)");
      return Error("Port " + std::to_string(*port) +
                   " is not answered by the started Collector. A firewall or proxy rule may be redirecting "
                   "local connections.");
    }
    if (auto st = child->exited()) return Error("The Collector exited immediately (" + *st + ")");
    std::this_thread::sleep_for(t.poll_pause);
  }
  child->kill();
  log("Port " + std::to_string(*port) + ": keine Busvane-Antwort – Verbindungen werden offenbar umgeleitet");
  return Error("The started Collector (port " + std::to_string(*port) +
               ") cannot be reached via 127.0.0.1. Local connections on this machine appear to be redirected "
               "(firewall, proxy or VPN rule).");
}

void stop_own_collector(const std::shared_ptr<Child>& child, uint16_t port, milliseconds grace) {
  // An adopted collector comes with a null child and is left running.
  if (!child || child->exited()) return;
  (void)roundtrip(port, kQuit);
  // The answer to the quit request does not matter, only whether the process ends.
  if (!child->wait_exit(grace)) {
    child->kill();
    // Reaps the killed process, which would otherwise stay behind as a zombie.
    child->wait_exit(milliseconds(500));
  }
}

}  // namespace desktop
