// One collector per data folder: the serving collector holds a lock on a file beside the main
// database until the process ends.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/serve/startup.hpp"

namespace startup {

Status lock_data_folder(const std::string& main_db, std::chrono::milliseconds wait) {
  const std::string folder = std::filesystem::absolute(main_db).parent_path().string();
  const std::string path = sibling(main_db, "collector.lock");
  // Close-on-exec: a later exec (the self-update's) ends this image, and the program started so
  // takes the lock afresh at its own start; a descriptor carried across would hold the folder
  // for a program that knows nothing of it. Never closed otherwise: the lock goes at _exit,
  // together with the listening socket.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error(std::strerror(errno)).context("Sperrdatei " + path + " lässt sich nicht öffnen");
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A collector that was asked to quit may still be storing its last batch: wait for it a while.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      if (e == EWOULDBLOCK)
        return Error("Der Datenordner " + folder + " wird bereits von einem anderen Collector verwendet");
      return Error(std::strerror(e)).context("Sperrdatei " + path + " lässt sich nicht sperren");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // start-up, before serving
  }
  return {};
}

}  // namespace startup
