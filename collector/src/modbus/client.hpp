#pragma once
// The Modbus TCP read as a coroutine, for the module's own callers (SunSpec, scan).
#include <boost/asio/awaitable.hpp>
#include <string>

#include "modbus/modbus.hpp"
#include "modbus/pool.hpp"

namespace modbus {

// Reads through the pool's link of "host:port": at most two attempts, the second on a fresh
// connection after a broken one. The host text is used as given.
asio::awaitable<ReadResult> read_async(Pool& pool, std::string host, uint16_t port, uint8_t unit, Kind kind,
                                       uint16_t addr, uint16_t count, ms timeout);

}  // namespace modbus
