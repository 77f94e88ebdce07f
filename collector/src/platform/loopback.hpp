#pragma once
// Reaching a port of this machine's own loopback address (127.0.0.1) with a time limit.
#include <chrono>
#include <cstdint>

namespace platform {

// A connected, non-blocking TCP socket to 127.0.0.1:port (close-on-exec), or -1 when no
// connection came about within `limit`.
int connect_loopback(uint16_t port, std::chrono::milliseconds limit);
// Whether something accepts a connection on 127.0.0.1:port within `limit` (closed at once).
bool listening_loopback(uint16_t port, std::chrono::milliseconds limit);

}  // namespace platform
