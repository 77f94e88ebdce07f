#pragma once
// The self-update of the standalone copy from a signed manifest: a check when first asked and
// every hour, an installation at night (local hour 03) unless switched off, and one on request.
// An installation streams the new executable to disk while hashing it, verifies its minisign
// signature (prehashed, with a trusted comment naming the manifest's version) against the key
// built into the program, replaces the standalone executable and restarts the process in place.
// Any other collector reports `supported` false and refuses to update itself.
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/update_rules.hpp"

namespace selfupdate {

// The entry of the manifest's `platforms` this program takes.
using update_rules::kPlatform;
// The built-in manifest address; BV_UPDATE_MANIFEST replaces it.
inline constexpr std::string_view kManifestUrl = "https://download.busvane.de/downloads/busvane/collector-latest.json";
// Every request: connection 10 s, overall 300 s; an executable of at most 200 MiB.
inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kOverallLimit{300};
inline constexpr uint64_t kMaxPayload = 209715200;

// The update state of the process, in field order.
struct State {
  std::string current;                   // this program's version
  std::optional<std::string> available;  // the newer version the last check found for this platform
  std::optional<std::string> checked;    // local "%Y-%m-%d %H:%M" of the last successful check
  bool busy = false;                     // an installation is under way
  std::optional<std::string> error;      // the last failure
  bool supported = false;                // this process is the standalone copy
};
// {"available","busy","checked","current","error","supported"}, absent members null.
nlohmann::json to_json(const State& s);

// A copy of the state (made on first use).
State state();
// Applies `change` under the state's lock (held for the change alone).
void set(const std::function<void(State&)>& change);

struct Entry {
  std::string url;        // the new executable
  std::string signature;  // Base64 of the text of its minisign signature file
};
struct Manifest {
  std::string version;
  std::optional<Entry> entry;  // platforms["linux-x86_64"], when offered
};
// {"version": text, "platforms": {name: {"url", "signature"}}}; other members ignored.
Result<Manifest> parse_manifest(std::string_view text);

// Which addresses are fetched and which trusted comments name a version: shared with the desktop.
using update_rules::names_version;
using update_rules::url_allowed;

// A newer version for this platform, found by a check.
struct Newer {
  std::string version;
  Entry entry;
};
// Fetches and reads the manifest, notes the check in the state and answers what it offers. A
// failure (network, status 400 or above, manifest text) leaves the state alone.
Result<std::optional<Newer>> check();
// Downloads, verifies and puts the new executable in place, then restarts as it. Returns only
// with the reason it did not.
Error install(const Newer& newer);

// Starts an installation thread when this is the standalone copy and none runs.
Status update_now();
// Starts the first check (once per process, only in the standalone copy, only while none passed).
void ensure_checked();

// The hourly thread's waits and its time.
struct Timings {
  std::chrono::seconds first{120};
  std::chrono::seconds period{3600};
  int install_hour = 3;  // local hour of automatic installations
};
struct Clock {
  std::function<std::tm()> local_now;                 // local date and time
  std::function<bool(std::chrono::seconds)> sleep;    // false ends the loop (tests)
};
Clock system_clock();

// What the hourly loop does, so tests can replace each piece.
struct Hourly {
  std::function<bool()> auto_on;                      // automatic updates wanted
  std::function<void(const std::string&)> event;      // appends a "service" event
  std::function<Result<std::optional<Newer>>()> check = selfupdate::check;
  std::function<Error(const Newer&)> install = selfupdate::install;
  Timings timings;
  Clock clock = system_clock();
};
// The loop itself: first wait, then check every period and install a newer version in the install
// hour, once per day, unless automatic updates are off or an installation is under way.
void hourly(const Hourly& h);
// In the standalone copy: runs `hourly` on a detached thread of its own.
void spawn(std::function<bool()> auto_on, std::function<void(const std::string&)> event);

// The main database's view: automatic updates are off only when `upd_auto` is exactly "0" (an
// unreadable database or no row count as on).
bool auto_enabled(const std::string& main_db);
// Appends an event of kind "service" to the main database; failures are logged and ignored.
void write_event(const std::string& main_db, const std::string& text);

}  // namespace selfupdate
