#include "platform/awake.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>
#include <thread>

#include "platform/dbus.hpp"

namespace awake {
namespace {

// The inhibitor lock from logind; held open (never closed) for the life of the process.
int held_fd = -1;

#ifdef BV_HAVE_SYSTEMD
Result<int> inhibit() {
  auto bus = platform::open_bus(platform::Bus::system, std::chrono::seconds(5));
  if (!bus) return bus.error();
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "Inhibit", &err, &reply, "ssss", "sleep:idle",
                             "Busvane", "Busvane zeichnet den KNX-Bus auf", "block");
  platform::MessagePtr keep(reply);
  if (r < 0) {
    Error e(platform::bus_error_text(r, err));
    sd_bus_error_free(&err);
    return e;
  }
  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  if (r < 0) return Error(platform::bus_error_text(r, err));
  // The descriptor belongs to the message; keep a copy of our own.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return Error(std::strerror(errno));
  return own;
}
#else
Result<int> inhibit() { return Error("ohne logind gebaut"); }
#endif

}  // namespace

void hold() {
  // Start-up does not wait for the bus.
  std::thread([] {
    auto fd = inhibit();
    if (!fd) {
      spdlog::warn("Ruhezustand kann nicht verhindert werden: {}", fd.error().chain());
      return;
    }
    held_fd = *fd;
    spdlog::info("Ruhezustand und App Nap während der Aufzeichnung verhindert");
  }).detach();
}

}  // namespace awake
