/*
 * Converts interface settings to JSON text and back, and a connection status to JSON. Text goes
 * through a strict parse that can still see repeated members, then through the same member checks
 * as an already parsed value. The first rule broken ends the read with an error, so a caller gets
 * a complete config or none.
 */
#include "knxip/tunnel_types.hpp"

#include <nlohmann/json.hpp>
#include "base/strict_json.hpp"

namespace tunnel {

std::string default_mode() { return "busmon"; }

std::string IfaceConfig::to_json_text() const {
  // ordered_json keeps the order of the assignments below; the plain json type would sort the
  // members by name.
  nlohmann::ordered_json j;
  j["host"] = host;
  j["port"] = port;
  j["mode"] = mode;
  if (key) j["key"] = *key;
  // Bytes that are not valid UTF-8 come out as U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<IfaceConfig> IfaceConfig::from_value(const nlohmann::json& j) {
  if (!j.is_object()) return Error("Schnittstelle: kein Objekt");
  IfaceConfig c;
  auto h = j.find("host");
  if (h == j.end() || !h->is_string()) return Error("Schnittstelle: host fehlt");
  c.host = h->get<std::string>();
  if (auto p = j.find("port"); p != j.end()) {
    // The value is compared at 64 bits before narrowing, so 65536 is refused instead of wrapping
    // to 0. Negative and fractional numbers fail the type test.
    if (!p->is_number_unsigned() || p->get<uint64_t>() > 65535) return Error("Schnittstelle: port ungültig");
    c.port = static_cast<uint16_t>(p->get<uint64_t>());
  }
  if (auto m = j.find("mode"); m != j.end()) {
    if (!m->is_string()) return Error("Schnittstelle: mode ungültig");
    c.mode = m->get<std::string>();
  }
  if (auto k = j.find("key"); k != j.end() && !k->is_null()) {
    if (!k->is_string()) return Error("Schnittstelle: key ungültig");
    c.key = k->get<std::string>();
  }
  return c;
}

Result<IfaceConfig> IfaceConfig::from_json(std::string_view text) {
  nlohmann::json j;
  switch (strict_json::parse_strict(text, j)) {
    case strict_json::Fault::syntax: return Error("Schnittstelle: kein gültiges JSON");
    case strict_json::Fault::duplicate: return Error("Schnittstelle: Feld doppelt");
    case strict_json::Fault::none: break;
  }
  return from_value(j);
}

nlohmann::json ConnStatus::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["attempts"] = attempts;
  j["channel"] = channel;
  j["host"] = host;
  j["last_rx_ms"] = last_rx_ms;
  j["layer"] = layer;
  j["message"] = message;
  j["mode"] = mode;
  j["port"] = port;
  j["received"] = received;
  j["since_ms"] = since_ms;
  j["state"] = state;
  j["tunnel_pa"] = tunnel_pa;
  return j;
}

}  // namespace tunnel
