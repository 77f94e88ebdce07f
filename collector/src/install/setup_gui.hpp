#pragma once
// Setup mode: a small server on a system-chosen port of 127.0.0.1 serving the setup page, which
// sets this machine up as an unattended recorder (the standalone copy as a user service), updates
// an older copy or removes it. Every API call carries the random token that only the opened
// browser tab knows (it travels in the URL fragment). The process records nothing and ends on the
// page's request or after a long time without calls.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "http/http.hpp"

namespace setup_gui {

using ms = std::chrono::milliseconds;

// Every wait of setup mode. BV_SETUP_IDLE_MS shortens the idle limit (and the watchdog's period
// with it) for tests.
struct Timings {
  ms idle{1800000};     // no API call for longer than this ends the process
  ms watchdog{30000};   // how often the idle time is looked at
  ms quit_delay{300};   // the quit call ends the process this long after its answer
  ms probe{300};        // connection time limit of a look at the recorder's port
  ms probe_pause{500};  // pause between two looks while waiting for the recorder
  int probe_attempts = 20;
};
Timings timings_from_env();

// The port the recorder (the service) listens on by default.
inline constexpr uint16_t kRecorderPort = 8780;

// Server state, shared by every request and the watchdog.
struct St {
  std::string token;  // 32 lower-case hex characters
  bool de = false;    // the page is German
  Timings timings;
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  std::shared_ptr<std::chrono::steady_clock::time_point> last_call =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());

  // Notes the call (whatever its outcome), then: does x-bv-token carry the token exactly?
  bool ok(const http::Request& req) const;
  // Whether more than the idle limit has passed since the last call (a last call in the future
  // counts as none passed).
  bool idle_over(std::chrono::steady_clock::time_point now) const;
};

// 16 random bytes as 32 lower-case hex digits (from /dev/urandom; the clock and the process id
// when that cannot be read).
std::string token();
// The page's language from the first of LANGUAGE, LC_ALL, LC_MESSAGES, LANG that is set: German
// when its first word begins "de".
bool de();
// The same test on one value: split at white space, '"', '(' and ','; the first non-empty piece.
bool de_from(std::string_view value);

// 403 {"error":"forbidden"}.
http::Response denied();

// {"addrs","have","installed","mine","running"}: the standalone copy and its service, whether the
// recorder answers on 127.0.0.1:8780, its version and ours, the LAN addresses with ":8780".
// Blocking.
nlohmann::json state_json(const Timings& t);
// Up to probe_attempts looks at 127.0.0.1:8780, probe_pause apart; true at the first answer.
// Blocking.
bool wait_running(const Timings& t);

// The page with every "__LANG__" replaced by "de" or "en".
std::string page(bool de);
// The route table of the setup server.
http::Handler routes(const St& st);

// Serves setup mode until the process ends. Returns (status 0, nothing printed) only when the
// server could not start.
Status run();

}  // namespace setup_gui
