#pragma once
// The capture client: records a plant's bus traffic through a tunnelling connection (busmonitor or
// link layer) or as a routing listener, and reconnects until it is told to stop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/stop_signal.hpp"
#include "knxip/tunnel_types.hpp"
#include "store/writer.hpp"

namespace tunnel {

using ms = std::chrono::milliseconds;

// Every wait of the capture client. Tests shorten them.
struct Timings {
  ms heartbeat{60000};         // period of CONNECTIONSTATE_REQUEST
  ms heartbeat_answer{10000};  // an unanswered request older than this counts as missed
  int heartbeat_resends = 2;   // missed requests sent again before the interface counts as gone
  ms tick{2000};               // period of the sleep test and the heartbeat check
  ms sleep_gap{20000};         // a wall-clock step between two ticks beyond this is a sleep
  ms connect_answer{5000};     // wait for CONNECT_RESPONSE
  ms disconnect_answer{1000};  // wait for DISCONNECT_RESPONSE after a stop
  ms backoff_first{2000};      // first wait between attempts
  ms backoff_reconnect{1000};  // first wait after an established connection broke
  ms backoff_max{60000};
  ms routing_notice{60000};    // at most one busy and one lost-message event per this period
};

// Wall-clock time in Unix microseconds: capture times and the sleep test.
struct Clock {
  std::function<int64_t()> wall_us;
};
Clock system_clock();

struct Options {
  Timings timings;
  Clock clock = system_clock();
};

// The capture task. Starts on the runtime and returns at once; `done` runs once the task has
// ended (after the stop signal fired, or a connection ended without an error).
// The task claims the status when it starts; when the stop signal fires it sets it to "idle"
// ("Getrennt") at once and never writes it again, however long its own end takes.
void run(IfaceConfig cfg, std::shared_ptr<SharedStatus> status, writer::CaptureSender tx,
         std::shared_ptr<StopSignal> stop, std::function<void()> done, Options opts = {});

// The local IPv4 address the system would use to reach `ipv4` (no datagram is sent).
std::optional<std::string> local_ip_for(const std::string& ipv4);

// Why one connection ended: an operating-system error (errno value and its text) or one of the
// connection's own texts (os_error 0).
struct Failure {
  std::string text;
  int os_error = 0;
};
// The German advice shown for a failure.
std::string friendly(const Failure& f);

// Wait before the next attempt, and the following one (doubling up to backoff_max).
struct Backoff {
  ms wait;
  ms after;
};
// `current` is the wait the task holds; an established connection restarts the series from
// backoff_reconnect.
Backoff next_backoff(const Timings& t, ms current, bool was_connected);

// At most one event of a kind per period for the warnings routers send (busy, lost messages):
// the first is written at once; later ones in the same period are held, their counts summed, and
// written together once the period has passed, which starts the next period.
class NoticeGate {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  explicit NoticeGate(ms period) : period_(period) {}
  // A warning carrying `count`: the count to write now, if any.
  std::optional<uint64_t> report(time_point now, uint64_t count);
  // At each tick: the held sum to write now that the period has passed, if any.
  std::optional<uint64_t> due(time_point now);
  // The held sum when the connection ends, if any.
  std::optional<uint64_t> flush();

 private:
  ms period_;
  std::optional<time_point> until_;  // end of the period of the last written event
  std::optional<uint64_t> held_;
};

// Whole seconds of a wall-clock step that counts as a sleep (more than sleep_gap), else nothing.
std::optional<int64_t> slept_seconds(const Timings& t, int64_t step_us);

}  // namespace tunnel
