/*
 * Sends single group telegrams, keeps a log of them, and guards the switch that allows sending. A
 * telegram passes through several stages: the body is checked, a blocking job tests the switch and
 * finds the interface, knx::send carries it out, and a second blocking job logs the result before
 * the reply goes out. The reply moves along this chain, so each path must answer exactly once. The
 * search for interfaces uses the same pattern of blocking job and callback.
 */
#include "core/api/api_send.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/connect.hpp"
#include "knx/discover.hpp"
#include "base/env.hpp"
#include "core/guard_core.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "http/rt.hpp"
#include "knx/send.hpp"
#include "core/send_enabled.hpp"
#include "store/store.hpp"
#include "knxip/tunnel_types.hpp"
#include "base/text.hpp"

namespace api_send {
namespace {

using http::Field;
using http::Kind;

http::Response bad(std::string_view text) { return http::error_json(400, text); }

// The row in the sent log and the event are written in one transaction, so neither appears without
// the other.
Status log_sent(const std::string& db, const Job& job, const knx::send::SendResult& r, const std::string& client) {
  auto conn = store::open(db);
  if (!conn) return conn.error();
  return store::transaction(*conn, [&]() -> Status {
    if (auto s = store::log_sent(*conn, job.ga_text, job.read ? "read" : "write", knx::send::data_text(job.value),
                                 job.label, r.ok, r.confirmed, r.tunnel_pa, r.error, client);
        !s)
      return s;
    return store::event(*conn, "send", knx::send::event_text(job.read, job.ga_text, job.label, client, r.ok));
  });
}

}  // namespace

// Expects a body that has passed the field table of send_telegram: at() and get would throw on a
// missing or wrongly typed member. The refusal is returned, not sent, so the caller stays the only
// one to reply.
std::variant<Job, http::Response> read_job(const nlohmann::json& body) {
  Job job;
  job.ga_text = body.at("ga").get<std::string>();
  auto ga = knxip::parse_ga(job.ga_text);
  if (!ga) return bad("Ungültige Gruppenadresse");
  job.ga = *ga;
  const std::string kind = body.at("kind").get<std::string>();
  if (kind != "read" && kind != "write") return bad("Ungültige Anfrage");
  job.read = kind == "read";
  if (auto l = body.find("label"); l != body.end() && l->is_string()) job.label = l->get<std::string>();
  // A read carries no value, so "small" and "hex" are ignored for it even when present.
  if (job.read) return job;

  auto small = body.find("small");
  // "small" takes precedence: if both are given, "hex" is not looked at. A write with neither is
  // refused below.
  if (small != body.end() && !small->is_null()) {
    const auto v = small->get<uint64_t>();
    // The field table admits up to 255, but a KNX short value has six bits, so 63 passes and 64 is
    // refused.
    if (v >= 64) return bad("Ungültige Anfrage");
    job.value = knxip::GroupValue::Small{static_cast<uint8_t>(v)};
    return job;
  }
  auto hex = body.find("hex");
  if (hex == body.end() || hex->is_null()) return bad("Ungültige Anfrage");
  auto bytes = knx::send::parse_hex(hex->get<std::string>());
  if (!bytes) return bad("Ungültiger Wert");
  job.value = knxip::GroupValue::Bytes{std::move(*bytes)};
  return job;
}

void send_telegram(const App& app, http::Request&& req, http::Reply reply) {
  static const Field fields[] = {
      {"ga", Kind::String},
      {"kind", Kind::String},
      {"small", Kind::UInt, false, true, 0, 255},
      {"hex", Kind::String, false, true},
      {"label", Kind::String, false, true},
  };
  nlohmann::json body;
  if (auto r = http::read_json(req, fields, body)) return reply(r->response());
  rt::blocking([db = app.db, body = std::move(body), client = req.peer.ip(), reply = std::move(reply)]() mutable {
    // Read from the database for each telegram, so a change of the switch applies to the next
    // request without a restart.
    if (!send_enabled::send_enabled(db)) return reply(http::error_json(403, "Senden ist für diese Anlage gesperrt"));
    auto checked = read_job(body);
    if (auto* answer = std::get_if<http::Response>(&checked)) return reply(std::move(*answer));
    Job job = std::move(std::get<Job>(checked));
    auto iface = stored_iface(db);
    if (!iface || iface->host.empty()) return reply(bad("Keine Schnittstelle eingerichtet"));
    // The stored mode does not matter: a link-layer tunnel to host:port carries the telegram.
    const std::string host(text::trim(iface->host));
    // The callback gets its own copies of db, job and client because this job has ended by the
    // time the result comes. Logging goes back to the blocking pool since it writes to the
    // database.
    knx::send::send_inner(host, iface->port, job.ga, job.value,
                     [db, job, client, reply = std::move(reply)](knx::send::SendResult r) mutable {
                       rt::blocking([db, job = std::move(job), client, r = std::move(r), reply = std::move(reply)] {
                         // The telegram has left whatever happens to its log row; the answer says
                         // so, so that nobody sends it again only because the row is missing.
                         if (auto logged = log_sent(db, job, r, client); !logged) {
                           // If the telegram was not sent either, a plain write error is enough;
                           // the special wording below is for one that did go out.
                           if (!r.ok) return reply(http::write_failed(logged.error()));
                           spdlog::error("Sendeprotokoll nicht gespeichert: {}", logged.error().chain());
                           return reply(http::error_json(
                               500, fmt::format("Telegramm gesendet, aber nicht gespeichert: {}",
                                                logged.error().message)));
                         }
                         // Status 200 only says that the attempt was made and logged; whether the
                         // telegram went through is in the result itself.
                         reply(http::json(200, r.to_json()));
                       });
                     });
  });
}

void send_config_get(const App& app, http::Request&&, http::Reply reply) {
  rt::blocking([db = app.db, reply = std::move(reply)] {
    reply(http::json(200, nlohmann::json{{"enabled", send_enabled::send_enabled(db)}}));
  });
}

void send_config_post(const App& app, http::Request&& req, http::Reply reply) {
  static const Field fields[] = {{"enabled", Kind::Bool}};
  nlohmann::json body;
  if (auto r = http::read_json(req, fields, body)) return reply(r->response());
  if (auto refused = guard::local_only(req.peer)) return reply(std::move(*refused));
  const bool enabled = body.at("enabled").get<bool>();
  // Applies only to switching on, so a headless server can still be locked at any time. The
  // variable must be exactly "1"; "true" or an empty value does not count.
  if (enabled && guard::headless() && env::get("BV_ALLOW_SEND") != std::optional<std::string>("1"))
    return reply(http::error_json(
        403, "Senden ist auf diesem Server gesperrt. Zum Freischalten den Collector mit BV_ALLOW_SEND=1 starten."));
  rt::blocking([db = app.db, enabled, reply = std::move(reply)] {
    auto conn = store::open(db);
    // The switch and its event are stored together. A failed open is folded into the same Status,
    // so one check covers both.
    Status stored = !conn ? Status(conn.error()) : store::transaction(*conn, [&]() -> Status {
      if (auto s = store::set_meta(*conn, "send_enabled", enabled ? "1" : "0"); !s) return s;
      return store::event(*conn, "send", enabled ? "Senden freigeschaltet" : "Senden gesperrt");
    });
    if (!stored) return reply(http::write_failed(stored.error()));
    reply(http::json(200, nlohmann::json{{"enabled", enabled}, {"ok", true}}));
  });
}

void sent_log(const App& app, http::Request&&, http::Reply reply) {
  rt::blocking([db = app.db, reply = std::move(reply)] {
    std::vector<store::SentJson> rows;
    // A database that cannot be opened gives an empty list, not an error. At most the 500 most
    // recent rows are asked for.
    if (auto conn = store::open_readonly(db)) rows = store::recent_sent(*conn, 500);
    reply(http::json(200, nlohmann::json{{"sent", store::SentJson::list_to_json(rows)}}));
  });
}

void search(const App& app, http::Request&& req, http::Reply reply) {
  static const Field fields[] = {{"host", Kind::String, false}, {"nets", Kind::String, false}};
  nlohmann::json q;
  if (auto r = http::read_query(req, fields, q)) return reply(r->response());
  // Missing parameters become empty strings, so discover::plan cannot tell them from empty ones.
  auto text = [&](const char* name) {
    auto it = q.find(name);
    return it != q.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  rt::blocking([db = app.db, host = text("host"), nets = text("nets"), reply = std::move(reply)]() mutable {
    auto iface = stored_iface(db);
    std::optional<std::string_view> stored;
    // A view into iface->host, not a copy: iface has to outlive the call of discover::plan.
    // Without a stored interface it stays empty, and the search still runs.
    if (iface) stored = iface->host;
    discover::Plan plan = discover::plan(host, nets, discover::interface_ipv4s(), stored);
    discover::search(std::move(plan), [reply = std::move(reply)](nlohmann::json answer) {
      reply(http::json(200, answer));
    });
  });
}

}  // namespace api_send
