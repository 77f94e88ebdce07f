#pragma once
// The capture client: records a plant's bus traffic through a tunnelling connection (busmonitor or
// link layer) or as a routing listener, and reconnects until it is told to stop.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "stop_signal.hpp"
#include "tunnel_types.hpp"
#include "writer.hpp"

namespace tunnel {

// The capture task. Starts on the runtime and returns at once; `done` runs once the task has
// ended (after the stop signal fired, or a connection ended without an error).
void run(IfaceConfig cfg, std::shared_ptr<SharedStatus> status, writer::CaptureSender tx,
         std::shared_ptr<StopSignal> stop, std::function<void()> done);

// The local IPv4 address the system would use to reach `ipv4` (no datagram is sent).
std::optional<std::string> local_ip_for(const std::string& ipv4);

}  // namespace tunnel
