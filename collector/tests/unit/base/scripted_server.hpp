#pragma once
// A scripted HTTP server on 127.0.0.1 for client tests: plain sockets, one thread, one connection
// at a time. Each connection gets the next script (the last one repeats), or the handler's answer
// for the request it sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// What the server does with one connection.
struct Script {
  std::string answer;  // bytes written after the request was read
  bool hang = false;   // then keep the connection open until the test ends
};

// Accepts connections one after the other; each takes the next script (the last one repeats).
class ScriptedServer {
 public:
  using Handler = std::function<Script(const std::string& request)>;
  explicit ScriptedServer(std::vector<Script> scripts)
      : ScriptedServer([scripts = std::move(scripts), n = size_t{0}](const std::string&) mutable {
          return scripts[std::min(n++, scripts.size() - 1)];
        }) {}
  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedServer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : open_) ::close(c);
  }
  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(m_);
    return requests_;
  }

 private:
  void loop() {
    while (!done_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req = read_request(c);
      {
        std::lock_guard lk(m_);
        requests_.push_back(req);
      }
      const Script s = handler_(req);
      size_t off = 0;
      while (off < s.answer.size()) {
        ssize_t w = ::send(c, s.answer.data() + off, s.answer.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      if (s.hang) {
        open_.push_back(c);
      } else {
        ::close(c);
      }
    }
  }
  static std::string read_request(int c) {
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || req.size() < need) {
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) break;
      req.append(buf, static_cast<size_t>(r));
      if (need == std::string::npos) {
        auto end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t body = 0;
        auto cl = req.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) body = std::stoul(req.substr(cl + 16));
        need = end + 4 + body;
      }
    }
    return req;
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex m_;
  std::vector<std::string> requests_;
  std::vector<int> open_;
};

inline std::string answer(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

}  // namespace testutil
