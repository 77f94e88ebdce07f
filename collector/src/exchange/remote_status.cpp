// The pull task's changes to the plant's connection status.
#include "exchange/remote.hpp"

namespace remote {
namespace {

// The pattern must contain "{}": without it find() gives npos and replace() throws. A "{}" inside
// the value stays as it is.
std::string fill(std::string pattern, std::string_view value) {
  pattern.replace(pattern.find("{}"), 2, value);
  return pattern;
}

}  // namespace

std::string connected_message(const nlohmann::json& iface, const std::string& version) {
  // Stays empty when the interface is missing, is no object or has no text as its state; the last
  // message below then applies.
  std::string state;
  if (iface.is_object())
    if (auto it = iface.find("state"); it != iface.end() && it->is_string()) state = it->get<std::string>();
  if (state == "connected") return fill("Kunden-Collector {}: zeichnet auf", version);
  if (state == "retrying" || state == "connecting")
    return fill("Achtung: Kunden-Collector {} erreicht seine KNX-Schnittstelle gerade nicht – Aufzeichnung "
                "unterbrochen",
                version);
  return fill("Achtung: Am Kunden-Collector {} ist keine KNX-Schnittstelle verbunden – es wird nichts "
              "aufgezeichnet",
              version);
}

bool set(tunnel::SharedStatus& status, uint64_t generation, const Change& c) {
  auto apply = [&](tunnel::ConnStatus& s) {
    switch (c.kind) {
      case Change::connecting:
        // Starts from a fresh status, so that no time, count or message of an earlier connection
        // remains.
        s = tunnel::ConnStatus{};
        s.state = "connecting";
        s.host = c.cfg->host;
        s.port = c.cfg->port;
        s.mode = "collector";
        break;
      case Change::connected:
        s.state = "connected";
        s.layer = "collector";
        // Kept from the first page on while last_rx_ms moves: pages at 1000 and 3000 give since_ms
        // 1000 and last_rx_ms 3000. "retrying" sets it back to 0, so the next connection gets its
        // own start.
        if (s.since_ms == 0) s.since_ms = c.now_ms;
        s.received = c.received;
        s.last_rx_ms = c.now_ms;
        s.message = c.message;
        break;
      case Change::error:
        s.state = "error";
        s.message = "Kennwort für den Kunden-Collector stimmt nicht";
        break;
      case Change::retrying:
        s.state = "retrying";
        s.since_ms = 0;
        // The 10 s are fixed text that matches the default of Timings::failure; change both
        // together.
        s.message = fill("Kunden-Collector {} · neuer Versuch in 10 s", c.message);
        break;
      case Change::idle:
        s = tunnel::ConnStatus{};
        break;
    }
  };
  // Idle is the one change that also gives up the generation's claim.
  if (c.kind == Change::idle) return tunnel::release(status, generation, apply);
  return tunnel::set_owned(status, generation, apply);
}

}  // namespace remote
