/*
 * Finds the collector to show, or starts one. discover tries the port in the port file, then the
 * scan range, then up to two starts of its own. A candidate must pass ident, then keep_or_quit;
 * ensure_current then settles the final port, which can differ after a service restart. Identity
 * answers travel between these steps as raw text and are searched for exact substrings, so a space
 * after a colon would already prevent a match.
 */
#include "desktop/discovery.hpp"

#include <nlohmann/json.hpp>
#include <thread>

#include "base/port_file.hpp"
#include "base/update_rules.hpp"
#include "base/version.hpp"
#include "desktop/applog.hpp"
#include "desktop/raw_http.hpp"
#include "platform/exec.hpp"
#include "platform/paths.hpp"

namespace desktop {
namespace {

using std::to_string;

constexpr std::string_view kIdent = "GET /api/ident HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
constexpr std::string_view kQuit =
    "POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kProduct = "\"product\":\"busvane-collector\"";
// The unit the collector's service runs as (the collector's job label plus ".service").
constexpr const char* kServiceUnit = "de.busvane.collector.service";

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

const char* word(bool b) { return b ? "true" : "false"; }

}  // namespace

std::filesystem::path port_file() { return platform::data_dir() / "collector.port"; }

std::optional<uint16_t> port_file_port() { return ::port_file::read(port_file()); }

bool has_version(std::string_view reply) {
  // The closing quote is part of the search, so "1.2" does not match a reply with "1.20".
  return contains(reply, "\"version\":\"" + std::string(version::kVersion) + "\"");
}
bool has_service(std::string_view reply) { return contains(reply, "\"service\":true"); }
bool has_token(std::string_view reply, std::string_view token) {
  return contains(reply, "\"token\":\"" + std::string(token) + "\"");
}

std::optional<std::string> ident(uint16_t port) {
  auto reply = roundtrip(port, kIdent);
  // Another HTTP server on the port may well answer, but without the product marker it counts as
  // no collector.
  if (!reply || !contains(*reply, kProduct)) return std::nullopt;
  return reply;
}

std::optional<nlohmann::json> collector_json(uint16_t port, std::string_view path) {
  const std::string req =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto reply = roundtrip(port, req);
  if (!reply) return std::nullopt;
  // The first blank line ends the headers; the body runs from there to the next blank line or to
  // the end of the answer.
  size_t start = reply->find("\r\n\r\n");
  if (start == std::string::npos) return std::nullopt;
  start += 4;
  size_t end = reply->find("\r\n\r\n", start);
  // The last argument turns exceptions off: text that is not valid JSON gives a discarded value,
  // tested below.
  auto j = nlohmann::json::parse(std::string_view(*reply).substr(start, end == std::string::npos ? end : end - start),
                                 nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool keep_or_quit(uint16_t port, std::string_view reply, const Timings& t) {
  // A service is kept whatever its version, because ensure_current deals with an outdated one.
  if (has_version(reply) || has_service(reply)) return true;
  log("Port " + to_string(port) + ": veralteter Collector ohne Dienst → wird beendet");
  (void)roundtrip(port, kQuit);
  // With the defaults the pauses add up to 40 × 100 ms = 4 s, plus the connection tests.
  for (int i = 0; i < t.quit_attempts; ++i) {
    std::this_thread::sleep_for(t.quit_pause);
    if (!can_connect(Family::v4, port, t.probe)) break;
  }
  // Also reached when the port is still open after the last test; the caller then goes on
  // searching.
  return false;
}

uint16_t ensure_current(uint16_t port, std::string_view reply, const Timings& t) {
  // Nothing to do for the own version, and a collector that is not a service is not restarted
  // here.
  if (has_version(reply) || !has_service(reply)) return port;
  // Only an older service is restarted: a newer one would come back with the same version.
  auto ver_at = reply.find("\"version\":\"");
  // A reply without a version field skips the comparison and is treated like an older version.
  if (ver_at != std::string_view::npos) {
    // 11 is the length of the marker searched above. In "version":"2.4.1" the rest starts at the 2
    // and is cut at the next quote, leaving 2.4.1.
    std::string_view rest = reply.substr(ver_at + 11);
    std::string_view theirs = rest.substr(0, rest.find('"'));
    if (update_rules::compare_ver(theirs, version::kVersion) == std::strong_ordering::greater) {
      log("Port " + to_string(port) + ": Hintergrunddienst mit neuerer Version " + std::string(theirs) +
          " → verwende ihn");
      return port;
    }
  }
  log("Port " + to_string(port) + ": Hintergrunddienst mit älterer Version → Neustart des Dienstes");
  (void)platform::run({"systemctl", "--user", "restart", kServiceUnit}, std::chrono::seconds(30));
  for (int i = 0; i < t.service_attempts; ++i) {
    std::this_thread::sleep_for(t.service_pause);
    // The restarted service may listen on another port, so the file is read anew in each round;
    // the old port serves while the file names none.
    const uint16_t p = port_file_port().value_or(port);
    if (auto r = ident(p); r && has_version(*r)) {
      log("Port " + to_string(p) + ": Dienst läuft jetzt mit Version " + version::kVersion);
      return p;
    }
  }
  log("Dienst meldet sich nicht mit der neuen Version – verwende, was läuft");
  return port_file_port().value_or(port);
}

std::optional<std::filesystem::path> collector_program() {
  std::error_code ec;
  // The link names the running executable itself, independent of the working directory and of how
  // the program was called.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path() / "bv-collector";
}

Result<Found> discover(const std::filesystem::path& program, const Timings& t) {
  log(std::string("Start ") + version::kVersion + ": suche laufenden Collector");
  if (auto p = port_file_port()) {
    auto reply = ident(*p);
    // If the collector named by the file is asked to quit, neither branch returns and the scan
    // below takes over.
    if (!reply) {
      log("Port " + to_string(*p) + " (aus collector.port): kein Collector");
    } else if (keep_or_quit(*p, *reply, t)) {
      log("Port " + to_string(*p) + " (aus collector.port): Busvane Collector gefunden → verwende ihn");
      return Found{ensure_current(*p, *reply, t), nullptr};
    }
  }
  for (uint32_t p = kFirstScanPort; p <= kLastScanPort; ++p) {
    const auto port = static_cast<uint16_t>(p);
    const bool v4 = can_connect(Family::v4, port, t.probe);
    const bool v6 = can_connect(Family::v6, port, t.probe);
    if (!v4 && !v6) continue;
    // The probe uses IPv4 only, so a port open just on IPv6 ends up logged as taken by another
    // program.
    auto reply = ident(port);
    if (!reply) {
      log("Port " + to_string(port) + ": belegt von einem anderen Programm (IPv4: " + word(v4) + ", IPv6: " +
          word(v6) + ") → übersprungen");
      continue;
    }
    if (keep_or_quit(port, *reply, t)) {
      log("Port " + to_string(port) + ": Busvane Collector gefunden → verwende ihn");
      return Found{ensure_current(port, *reply, t), nullptr};
    }
  }
  auto first = spawn_own(program, false, t);
  if (first) return Found{first->port, first->child};
  log("Erster Versuch fehlgeschlagen: " + first.error().message + " → neuer Versuch mit frischem Port");
  std::error_code ec;
  // The error code keeps a missing or undeletable file from throwing; the second start is tried
  // either way.
  std::filesystem::remove(port_file(), ec);
  auto second = spawn_own(program, true, t);
  // The caller gets the second error; the first one is only in the log.
  if (!second) return second.error();
  return Found{second->port, second->child};
}

}  // namespace desktop
