/*
 * Hands files and addresses to the user's desktop through D-Bus or helper programs. To show a
 * file, reveal_now first asks the file manager over the session bus and, if that fails, opens the
 * parent folder with xdg-open; reveal does the same on a detached thread, so its caller never
 * waits for the bus. Downloads come from xdg-user-dir, with a folder below HOME as fallback.
 */
#include "platform/platform.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <spdlog/spdlog.h>
#include <thread>

#include "platform/dbus.hpp"
#include "platform/exec.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace platform {
namespace {

fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // If the current folder cannot be determined, the path is normalised as given and may stay
  // relative.
  if (ec) abs = p;
  abs = abs.lexically_normal();
  // "/a/b/" names the same thing as "/a/b".
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

#ifdef BV_HAVE_SYSTEMD
bool show_items(const std::string& uri) {
  auto bus = open_bus(Bus::session, std::chrono::seconds(5));
  if (!bus) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Signature "ass" is an array of strings plus a string: the 1 is the array's element count, then
  // the URI, then an empty startup id.
  int r = sd_bus_call_method(bus->get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1", "ShowItems", &err, &reply, "ass", 1, uri.c_str(), "");
  MessagePtr keep(reply);
  if (r < 0) spdlog::debug("Dateimanager nicht erreichbar: {}", bus_error_text(r, err));
  sd_bus_error_free(&err);
  return r >= 0;
}
#else
bool show_items(const std::string&) { return false; }
#endif

}  // namespace

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals would stay ignored in the new program, and so would a blocked mask; both are
  // reset for the child.
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own detaches the child from this process's terminal and process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  // The pointers refer into argv, which outlives the spawn call; posix_spawnp does not modify the
  // strings.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv.front().c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) {
    spdlog::debug("{} nicht gestartet: {}", argv.front(), std::strerror(rc));
    return false;
  }
  // Nobody waits for the result; this thread only collects the finished child.
  std::thread([pid] {
    int status = 0;
    // Without this wait the ended child would remain a zombie; a signal merely restarts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

void open(const std::string& target) { spawn_detached({"xdg-open", target}); }

std::string file_uri(const fs::path& absolute) {
  static const char* hexdigits = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, so that bytes above 127 give valid table indexes. A space becomes %20, and "ü" in
  // UTF-8 becomes %C3%BC.
  for (unsigned char c : absolute.native()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hexdigits[c >> 4];
      out += hexdigits[c & 15];
    }
  }
  return out;
}

fs::path reveal_folder(const fs::path& path) {
  fs::path parent = absolute_normal(path).parent_path();
  // A bare relative name that could not be made absolute has no parent, so the root stands in.
  return parent.empty() ? fs::path("/") : parent;
}

Shown reveal_now(const fs::path& path) {
  if (show_items(file_uri(absolute_normal(path)))) return Shown::file_manager;
  open(reveal_folder(path).string());
  return Shown::folder;
}

void reveal(const fs::path& path) {
  // The thread keeps its own copy of the path, since the caller's may be gone before it runs.
  std::thread([path] { reveal_now(path); }).detach();
}

fs::path downloads_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fs::path(".") / "Downloads";
  fs::path fallback = fs::path(home) / "Downloads";
  // Blocks the caller for up to five seconds; a timeout, a missing program or a non-zero exit all
  // lead to the fallback.
  auto r = run({"xdg-user-dir", "DOWNLOAD"}, std::chrono::seconds(5));
  if (!r || !r->success()) return fallback;
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  fs::path dir(out);
  // Without a configured folder xdg-user-dir answers the home folder itself.
  if (!dir.is_absolute() || absolute_normal(dir) == absolute_normal(home)) return fallback;
  return dir;
}

}  // namespace platform
