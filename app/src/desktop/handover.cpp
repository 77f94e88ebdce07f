/*
 * Builds the open-file request and sends it once the collector's port accepts connections.
 */
#include "desktop/handover.hpp"

#include <thread>

#include "base/text.hpp"
#include "desktop/raw_http.hpp"

namespace desktop {

std::string open_file_body(std::string_view path) {
  std::string body = "{\"path\":";
  // Invalid bytes are replaced before quoting, because JSON text must be valid UTF-8.
  text::json_quote(text::utf8_lossy(path), body);
  body += '}';
  return body;
}

std::string open_file_request(std::string_view body) {
  return "POST /api/open-file HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

bool hand_over_file_now(uint16_t port, std::string_view path) {
  const std::string req = open_file_request(open_file_body(path));
  for (int failed = 0;;) {
    if (can_connect(Family::v4, port, milliseconds(300))) break;
    // The 50th failed test gives up at once, without another pause.
    if (++failed >= 50) return false;
    std::this_thread::sleep_for(milliseconds(200));
  }
  return send_only(port, req);
}

void hand_over_file(uint16_t port, std::string_view path) {
  // The thread can outlive the caller's string, so it takes its own copy of the path.
  std::thread([port, p = std::string(path)] { (void)hand_over_file_now(port, p); }).detach();
}

}  // namespace desktop
