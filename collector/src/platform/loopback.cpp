#include "platform/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int connect_loopback(uint16_t port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says the attempt is over; SO_ERROR tells whether it succeeded. A poll
    // timeout returns 0 and counts as failure.
    rc = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
                 ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0
             ? 0
             : -1;
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  // The caller now owns the descriptor and must close it.
  return fd;
}

bool listening_loopback(uint16_t port, std::chrono::milliseconds limit) {
  int fd = connect_loopback(port, limit);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace platform
