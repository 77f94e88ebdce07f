#pragma once
// Which collector the window shows: one that already runs on this machine (left over, started by
// hand, or the user's service) or a child that this program starts from its own folder. Every
// step talks plain HTTP to 127.0.0.1, reads the port file, or reads the child's standard output;
// no collector database is ever opened. All functions block the calling thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "desktop/child.hpp"

namespace desktop {

// Every wait of the search, with the defaults it runs with.
struct Timings {
  std::chrono::milliseconds probe{300};         // connection test of a scanned port
  std::chrono::milliseconds quit_pause{100};    // between tests of a quitting collector's port
  int quit_attempts = 40;
  std::chrono::milliseconds service_pause{250};  // between probes of a restarted service
  int service_attempts = 60;
  std::chrono::milliseconds announce{10000};    // for the child's "BV_LISTENING" line
  std::chrono::milliseconds poll_pause{100};    // between probes of the own child
  int poll_attempts = 50;
};

inline constexpr uint16_t kFirstScanPort = 8780;
inline constexpr uint16_t kLastScanPort = 8789;

// The port file of the default data folder: platform::data_dir()/collector.port.
std::filesystem::path port_file();
// The port the port file names, if it names one.
std::optional<uint16_t> port_file_port();

// The raw answer of GET /api/ident on 127.0.0.1:port, when it names the product.
std::optional<std::string> ident(uint16_t port);
// The body of GET `path` on 127.0.0.1:port when it reads completely as JSON.
std::optional<nlohmann::json> collector_json(uint16_t port, std::string_view path);

// Markers looked for in raw identity answers.
bool has_version(std::string_view reply);   // "version":"<own version>"
bool has_service(std::string_view reply);   // "service":true
bool has_token(std::string_view reply, std::string_view token);

// Whether a found collector is kept. One of the own version or a service is kept; any other is
// asked to quit (POST /api/quit) and awaited until its port is free.
bool keep_or_quit(uint16_t port, std::string_view reply, const Timings& t = {});
// The port to use for a kept collector: a service of an older version is restarted
// (systemctl --user restart) and awaited until the port file's port answers with the own version.
// A service of a newer version is used as it is.
uint16_t ensure_current(uint16_t port, std::string_view reply, const Timings& t = {});

// The outcome of the search.
struct Found {
  uint16_t port = 0;
  std::shared_ptr<Child> child;  // empty when a running collector was adopted
};
// The whole search: port file, ports 8780..8789, then an own start of `program` (a second one with
// BV_FRESH=1 after the port file was deleted). Fails with an English text for the user.
Result<Found> discover(const std::filesystem::path& program, const Timings& t = {});

// "<folder of the running executable>/bv-collector", or nothing when it cannot be determined.
std::optional<std::filesystem::path> collector_program();

}  // namespace desktop
