#pragma once
// Files opened with the program reach the page through the collector: POST /api/open-file.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace desktop {

// {"path": <path as text, invalid UTF-8 replaced>}, compact.
std::string open_file_body(std::string_view path);
// The whole request for that body.
std::string open_file_request(std::string_view body);

// Hands the file to the collector on `port` on a detached thread: waits until the port accepts a
// connection (up to 50 tests, 300 ms each and 200 ms apart), then sends the request and closes
// without reading the answer. Failures are dropped silently.
void hand_over_file(uint16_t port, std::string_view path);
// The same on the calling thread; false when it gave up.
bool hand_over_file_now(uint16_t port, std::string_view path);

}  // namespace desktop
