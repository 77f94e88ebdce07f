#pragma once
// The records of the capture side that other modules share: a plant's interface settings and
// its live connection status.
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tunnel {

std::string default_mode();  // "busmon"

// Interface settings, stored as the plant's meta value `iface`.
struct IfaceConfig {
  std::string host;
  uint16_t port = 3671;
  std::string mode = "busmon";
  std::optional<std::string> key;

  // Compact object: host, port, mode, then key when present.
  std::string to_json_text() const;
  // Strict: host required, port/mode defaulted, key optional or null, unknown members ignored,
  // a member given twice or a wrong type → error.
  static Result<IfaceConfig> from_json(std::string_view text);
  // The same rules on an already parsed object (members given twice cannot be seen there).
  static Result<IfaceConfig> from_value(const nlohmann::json& j);
};

// Live connection status of a plant.
struct ConnStatus {
  std::string state = "idle";
  std::string host;
  uint16_t port = 0;
  std::string mode;
  std::string layer;
  uint8_t channel = 0;
  std::string tunnel_pa;
  double since_ms = 0;
  std::string message;
  uint64_t received = 0;
  double last_rx_ms = 0;
  uint32_t attempts = 0;

  nlohmann::json to_json() const;  // twelve members, key order
};

// The shared, locked status of one plant.
struct SharedStatus {
  mutable std::mutex m;
  ConnStatus s;
  // Which task may write: a task claims a generation when it starts and writes only while the
  // generation is still its own, so a task that was told to stop never overwrites its successor.
  uint64_t generation = 0;
  ConnStatus clone() const {
    std::lock_guard lk(m);
    return s;
  }
};

// Applies one change under the lock.
template <class F>
void set(SharedStatus& st, F&& change) {
  std::lock_guard lk(st.m);
  change(st.s);
}

// Makes the caller the only task that writes the status; returns its generation.
inline uint64_t claim(SharedStatus& st) {
  std::lock_guard lk(st.m);
  return ++st.generation;
}

// Applies the change only while `gen` still owns the status.
template <class F>
bool set_owned(SharedStatus& st, uint64_t gen, F&& change) {
  std::lock_guard lk(st.m);
  if (st.generation != gen) return false;
  change(st.s);
  return true;
}

// The owner's last change: applied like set_owned, after which `gen` never writes again.
template <class F>
bool release(SharedStatus& st, uint64_t gen, F&& last_change) {
  std::lock_guard lk(st.m);
  if (st.generation != gen) return false;
  last_change(st.s);
  ++st.generation;
  return true;
}

}  // namespace tunnel
