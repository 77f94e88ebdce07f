/*
 * Serves the Modbus endpoints by turning requests into calls of the modbus module and of the meta
 * table. Reads, SunSpec discovery and the scan check the request, start the work and return; the
 * reply moves into the callback and goes out when the result arrives. The device list is kept as a
 * single JSON text under the meta key "modbus", and both its handlers touch the database only
 * inside rt::blocking. Values that are left out get their defaults here, through member(), not in
 * the field tables.
 */
#include "core/api/api_modbus.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "http/rt.hpp"
#include "modbus/modbus.hpp"
#include "modbus/scan.hpp"
#include "modbus/sunspec.hpp"
#include "store/store.hpp"

namespace api_modbus {
namespace {

using http::Field;
using http::Kind;

// These ranges are what make the narrowing casts in the handlers lossless: unit stops at 255 and
// so fits uint8_t, while port, addr and count stop at 65535 and fit uint16_t. Widen a range only
// together with the type it is read into.
const Field kReadReq[] = {
    {"host", Kind::String},
    {"port", Kind::UInt, false, false, 0, 65535},
    {"unit", Kind::UInt, false, false, 0, 255},
    {"kind", Kind::String},
    {"addr", Kind::UInt, true, false, 0, 65535},
    {"count", Kind::UInt, false, false, 0, 65535},
};

const Field kDevReq[] = {
    {"host", Kind::String},
    {"port", Kind::UInt, false, false, 0, 65535},
    {"unit", Kind::UInt, false, false, 0, 255},
};

const Field kScanQ[] = {
    {"hosts", Kind::String, false},
    {"nets", Kind::String, false},
    {"ports", Kind::String, false},
    {"only", Kind::String, false},
};

// Treats an absent member and an explicit null alike. A value of the wrong JSON type would throw
// in get, so call it only on a body that has passed its field table.
template <class T>
T member(const nlohmann::json& body, const char* name, T fallback) {
  auto it = body.find(name);
  return it == body.end() || it->is_null() ? fallback : it->get<T>();
}

}  // namespace

void modbus_read(const App&, http::Request&& req, http::Reply reply) {
  nlohmann::json body;
  if (auto bad = http::read_json(req, kReadReq, body)) return reply(bad->response());
  const auto kind = modbus::kind_of(body["kind"].get<std::string>());
  // The field table only proves that kind is a string; an unknown word is caught here and answered
  // with 422, whereas a bad host gets 400.
  if (!kind)
    return reply(http::Rejection{422, "Failed to deserialize the JSON body into the target type: kind: unknown variant"}
                     .response());
  const std::string host(text::trim(body["host"].get<std::string>()));
  if (!modbus::valid_host(host)) return reply(http::error_json(400, "Ungültige Adresse"));
  // The steady clock keeps the reported duration right even if the system time is adjusted during
  // the read.
  const auto started = std::chrono::steady_clock::now();
  modbus::read(host, member<uint16_t>(body, "port", 502), member<uint8_t>(body, "unit", 1), *kind,
               body["addr"].get<uint16_t>(), member<uint16_t>(body, "count", 1), modbus::timings().read,
               [started, reply = std::move(reply)](modbus::ReadResult r) {
                 // A failed read is still HTTP 200, so callers must look at "ok" and not at the
                 // status.
                 if (auto* f = std::get_if<modbus::Failure>(&r))
                   return reply(http::json(200, {{"error", f->error.message}, {"ok", false}}));
                 const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started);
                 reply(http::json(200, {{"ms", elapsed.count()}, {"ok", true}, {"values", std::get<modbus::Values>(r)}}));
               });
}

void modbus_devices_get(const App& app, http::Request&&, http::Reply reply) {
  rt::blocking([db = app.db, reply = std::move(reply)] {
    // A database that does not open, a missing entry and a text that http::json_text turns down
    // all end in the empty list below, never in an error.
    if (auto conn = store::open_readonly(db)) {
      if (auto text = store::get_meta(*conn, "modbus"); text && http::json_text(*text))
        return reply(http::raw_json(200, *text));
    }
    reply(http::raw_json(200, R"({"devices":[]})"));
  });
}

void modbus_devices_put(const App& app, http::Request&& req, http::Reply reply) {
  nlohmann::json body;
  if (auto bad = http::read_json_value(req, body)) return reply(bad->response());
  // The limit applies to the re-serialised text, so white space in the request does not count; a
  // text of exactly kDevicesLimit bytes is still accepted.
  std::string text = http::dump(body);
  if (!body.is_object() || text.size() > kDevicesLimit) return reply(http::error_json(400, "Ungültige Daten"));
  rt::blocking([db = app.db, text = std::move(text), reply = std::move(reply)] {
    auto conn = store::open(db);
    if (!conn) return reply(http::write_failed(conn.error()));
    if (auto s = store::set_meta(*conn, "modbus", text); !s) return reply(http::write_failed(s.error()));
    reply(http::ok_json());
  });
}

void modbus_sunspec(const App&, http::Request&& req, http::Reply reply) {
  nlohmann::json body;
  if (auto bad = http::read_json(req, kDevReq, body)) return reply(bad->response());
  const std::string host(text::trim(body["host"].get<std::string>()));
  if (!modbus::valid_host(host)) return reply(http::error_json(400, "Ungültige Adresse"));
  modbus::sunspec(host, member<uint16_t>(body, "port", 502), member<uint8_t>(body, "unit", 1),
                  [reply = std::move(reply)](nlohmann::json answer) { reply(http::json(200, answer)); });
}

void modbus_scan(const App&, http::Request&& req, http::Reply reply) {
  nlohmann::json q;
  if (auto bad = http::read_query(req, kScanQ, q)) return reply(bad->response());
  // Keeps a parameter that was not given (nullopt) apart from one given as an empty string, and
  // leaves the meaning of both to modbus::scan.
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = q.find(name);
    if (it == q.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  modbus::scan(modbus::ModbusScanQ{text("hosts"), text("nets"), text("ports"), text("only")},
               [reply = std::move(reply)](nlohmann::json answer) { reply(http::json(200, answer)); });
}

}  // namespace api_modbus
