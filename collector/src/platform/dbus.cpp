/*
 * Opens a bus connection owned by a BusPtr and turns failed sd-bus calls into readable text.
 */
#include "platform/dbus.hpp"

#ifdef BV_HAVE_SYSTEMD
#include <cstring>

namespace platform {

Result<BusPtr> open_bus(Bus which, std::chrono::milliseconds timeout) {
  sd_bus* raw = nullptr;
  int r = which == Bus::session ? sd_bus_open_user(&raw) : sd_bus_open_system(&raw);
  if (r < 0) return Error(std::strerror(-r));
  BusPtr bus(raw);
  // sd-bus counts in microseconds: 5000 ms becomes 5000000.
  sd_bus_set_method_call_timeout(raw, static_cast<uint64_t>(timeout.count()) * 1000);
  return std::move(bus);
}

std::string bus_error_text(int r, const sd_bus_error& err) {
  // Most specific text first: message, error name, errno.
  if (err.message && *err.message) return err.message;
  if (err.name && *err.name) return err.name;
  return std::strerror(r < 0 ? -r : r);
}

}  // namespace platform
#endif
