#pragma once
// Plain HTTP/1.1 exchanges with a collector on this machine: a blocking TCP connection to the
// loopback address, one request written whole, the answer read until the peer closes. No HTTP
// library: the callers look for fixed substrings in the raw answer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

using std::chrono::milliseconds;

enum class Family { v4, v6 };

// Whether a TCP connection to 127.0.0.1 (v4) or [::1] (v6) on `port` is accepted within `limit`;
// the connection is closed at once.
bool can_connect(Family family, uint16_t port, milliseconds limit);

// Connects to 127.0.0.1:port within `connect_limit`, sends `request` whole and reads until the peer
// closes, a read error, or a read that waits longer than `read_limit` (what arrived until then
// counts). The bytes as text, invalid UTF-8 replaced. Nothing when connecting or sending failed.
std::optional<std::string> roundtrip(uint16_t port, std::string_view request,
                                    milliseconds connect_limit = milliseconds(400),
                                    milliseconds read_limit = milliseconds(1500));

// Connects without a time limit, sends `request` whole and closes without reading. False on failure.
bool send_only(uint16_t port, std::string_view request);

}  // namespace desktop
