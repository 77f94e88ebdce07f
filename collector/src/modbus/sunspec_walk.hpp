#pragma once
// The SunSpec discovery as a coroutine over any register reader (the pool's, or a test's).
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>

#include "modbus/sunspec.hpp"

namespace modbus {

// Reads `count` holding registers at `addr` of the unit being discovered.
using RegReader = std::function<boost::asio::awaitable<ReadResult>(uint16_t addr, uint16_t count)>;

// Where the marker was found, or why not: nothing found (no marker, or the device stopped
// answering) is nullopt.
boost::asio::awaitable<std::optional<uint16_t>> find_marker(const RegReader& read);

// {"ok":true,"sunspec":{base, models, unit}} or {"error", "ok":false}. Reads one after the other.
boost::asio::awaitable<nlohmann::json> sunspec_walk(uint8_t unit, RegReader read);

}  // namespace modbus
