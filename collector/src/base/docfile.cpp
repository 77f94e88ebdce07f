/*
 * Reads small files whole and replaces them so that a reader opening the path finds either the old
 * text or the new, not a mix. replace writes a temporary sibling through write_all, flushes it,
 * renames it over the target and then has sync_folder flush the folder. Failures come back as the
 * strerror text of the errno saved at the failing step.
 */
#include "base/docfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace docfile {
namespace {

Error os_error(int err) { return Error(std::strerror(err)); }

// Makes a finished rename durable; a folder that cannot be opened or flushed is not an error
// (the rename itself has happened).
void sync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the bytes: with 10 given and 4 taken, the loop goes on with the
    // last 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::filesystem::path beside(const std::string& db, std::string_view name) {
  return std::filesystem::path(db).parent_path() / name;
}

Result<std::string> read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (n < 0) return os_error(err);
    return out;
  }
}

Status replace(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<uint64_t> seq{0};
  auto tmp = path;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++seq);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno);
  // Flushed before the rename, or a crash could leave the final name on data that never reached
  // the disk.
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return os_error(err);
  }
  sync_folder(path.parent_path());
  return Unit{};
}

}  // namespace docfile
