/*
 * Opens loopback TCP connections and moves requests and answers through them. connect_to hands out
 * a raw descriptor, and the Fd in each public function closes it on every way out. roundtrip reads
 * until the peer closes or stays silent too long, so a request without "Connection: close" may
 * cost the full read limit.
 */
#include "desktop/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"

namespace desktop {
namespace {

// -1 stands for no socket. A copy would close the same descriptor twice, so instances stay local.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A connected socket, or -1. A limit of zero waits as long as the kernel does.
int connect_to(Family family, uint16_t port, milliseconds limit) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == Family::v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  // With a limit the socket is non-blocking and stays so after connecting, which is why sending
  // and receiving below handle EAGAIN.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (limit.count() > 0 ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    // connected at once (loopback often is)
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    // Readiness only says that the attempt is over; SO_ERROR tells whether it succeeded, since a
    // refused connection also wakes poll.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  } else {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1500) != 1) return false;
      continue;
    }
    if (n <= 0) return false;
    // send may take only a part: after 60 of 100 bytes the loop goes on with the other 40.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool can_connect(Family family, uint16_t port, milliseconds limit) {
  Fd s{connect_to(family, port, limit)};
  return s.fd >= 0;
}

std::optional<std::string> roundtrip(uint16_t port, std::string_view request, milliseconds connect_limit,
                                    milliseconds read_limit) {
  Fd s{connect_to(Family::v4, port, connect_limit)};
  if (s.fd < 0) return std::nullopt;
  if (!send_all(s.fd, request)) return std::nullopt;
  std::string got;
  char buf[8192];
  for (;;) {
    pollfd p{s.fd, POLLIN, 0};
    // The limit starts anew for each wait, so an answer that trickles in can take longer than
    // `read_limit` in total.
    int r = ::poll(&p, 1, static_cast<int>(read_limit.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) break;
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // A peer that accepts the request but sends nothing gives an empty string, not an empty
  // optional.
  return text::utf8_lossy(got);
}

bool send_only(uint16_t port, std::string_view request) {
  Fd s{connect_to(Family::v4, port, milliseconds(0))};
  return s.fd >= 0 && send_all(s.fd, request);
}

}  // namespace desktop
