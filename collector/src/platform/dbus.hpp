#pragma once
// A D-Bus connection for one short call (sd-bus), used by the file manager and sleep helpers.
#ifdef BV_HAVE_SYSTEMD
#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace platform {

struct BusClose {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

enum class Bus { session, system };

// Connects to the user's session bus or the system bus (DBUS_SESSION_BUS_ADDRESS and
// DBUS_SYSTEM_BUS_ADDRESS are honoured); method calls on it give up after `timeout`.
Result<BusPtr> open_bus(Bus which, std::chrono::milliseconds timeout);

// The text of a failed call: the bus error's message when there is one, else the system's.
std::string bus_error_text(int r, const sd_bus_error& err);

}  // namespace platform
#endif
