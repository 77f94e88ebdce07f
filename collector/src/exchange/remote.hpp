#pragma once
// Recording from a customer's collector: the pull task that copies its recording page by page
// through its sync endpoint, and the forwarding of single configuration requests to it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/stop_signal.hpp"
#include "knxip/tunnel_types.hpp"
#include "store/store.hpp"
#include "store/writer.hpp"

namespace remote {

using ms = std::chrono::milliseconds;

// Every wait and time limit of the pull task and the forwarding.
struct Timings {
  ms caught_up{2000};       // pause after a page with fewer rows than asked for
  ms unauthorized{30000};   // pause after the customer's collector refused the key
  ms failure{10000};        // pause after any other failure
  ms connect{5000};         // connect time limit of every request
  ms sync_total{30000};     // overall time limit of one sync request
  ms proxy_total{40000};    // overall time limit of one forwarded request
};

constexpr int64_t kPageRows = 5000;                 // telegram rows asked per request
constexpr uint64_t kMaxAnswer = 64ull * 1024 * 1024;  // a longer sync answer is unreadable
constexpr uint8_t kDefaultHop = 6;                  // hop count of a row that has none

// Time and pauses of the pull task; tests replace both.
struct Clock {
  std::function<int64_t()> wall_us;
  // Runs `then` once, after `pause` or as soon as `stop` fires, whichever comes first.
  std::function<void(ms pause, std::shared_ptr<StopSignal> stop, std::function<void()> then)> wait;
};
Clock system_clock();

struct Options {
  Timings timings;
  Clock clock = system_clock();
};

// "http://{host}:{port}" with the host trimmed; an IPv6 address goes in brackets.
std::string base_address(const tunnel::IfaceConfig& cfg);
// "bv_auth=" and the login token of the access hash (the empty hash when there is none).
std::string cookie(const std::optional<std::string>& key);
// A signed decimal from the plant's meta table; 0 when missing, unreadable or no such number.
int64_t meta_i64(const std::string& db, std::string_view key);
// Hex text to bytes: pairs that are no two hex digits are skipped, an odd last digit ignored.
knxip::Bytes unhex(std::string_view text);

// A read sync answer.
struct SyncAnswer {
  std::vector<store::TelSyncRow> tel;
  std::vector<store::EventSyncRow> ev;
  nlohmann::json iface;               // as sent (any value, null when missing)
  std::string version;                // "" when missing
  std::optional<std::string> epoch;   // missing from older collectors
};
// Reads an answer body; the error text names what is wrong.
Result<SyncAnswer> read_sync(std::string_view body);

// Outcome of one sync request.
struct Unauthorized {};
struct Failure {
  std::string text;
};
using Fetch = std::variant<SyncAnswer, Unauthorized, Failure>;

// One blocking sync request (run it on the blocking pool).
Fetch fetch(const std::string& url, const std::string& cookie, const Timings& t = {});

// Forwards one request to the customer's collector (blocking): its status and body text, or 502
// and {"error": "Kunden-Collector nicht erreichbar – VPN verbunden? (…)"} when it cannot be reached.
struct Forwarded {
  int status = 0;
  std::string body;
};
Forwarded proxy(const tunnel::IfaceConfig& cfg, const std::string& method, const std::string& path,
                const std::optional<std::string>& body, const Timings& t = {});

// The changes the pull task makes to the plant's status.
struct Change {
  enum Kind { connecting, connected, error, retrying, idle } kind;
  const tunnel::IfaceConfig* cfg = nullptr;  // connecting
  uint64_t received = 0;                     // connected
  double now_ms = 0;                         // connected
  std::string message;                       // connected: by the customer's state; retrying: the failure
};
// Applies the change while `generation` owns the status; idle also gives the status up.
bool set(tunnel::SharedStatus& status, uint64_t generation, const Change& change);
// Message of the connected status, by the customer's interface state and version.
std::string connected_message(const nlohmann::json& iface, const std::string& version);

// The pull task. Starts on the runtime and returns at once; `done` runs once the task has ended.
// It claims the status when it starts; when the stop signal fires it sets it to "idle" at once
// and hands the writer nothing more.
void run(tunnel::IfaceConfig cfg, std::string db, std::shared_ptr<tunnel::SharedStatus> status,
         writer::CaptureSender tx, std::shared_ptr<StopSignal> stop, std::function<void()> done,
         Options opts = {});

}  // namespace remote
