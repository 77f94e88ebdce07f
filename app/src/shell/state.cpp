#include <fcntl.h>
#include <unistd.h>

#include "base/env.hpp"
#include "shell/shell.hpp"

namespace shell {

State& state() {
  static State s;
  return s;
}

uint16_t port() {
  std::lock_guard lock(state().m);
  return state().port;
}

std::string page_address(uint16_t port, const std::string& lang) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?sl=" + lang;
}

std::string error_address(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "busvane://app/error.html#";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void stop_own_collector() {
  std::shared_ptr<desktop::Child> child;
  uint16_t p = 0;
  {
    std::lock_guard lock(state().m);
    child = state().child;
    p = state().port;
  }
  desktop::stop_own_collector(child, p);
}

void trace(const std::string& event, const std::string& json_fields) {
  static const auto path = env::get("BV_APP_TRACE");
  if (!path || path->empty()) return;
  std::string line = "{\"event\":\"" + event + "\"" + (json_fields.empty() ? "" : "," + json_fields) + "}\n";
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace shell
