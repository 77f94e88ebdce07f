/*
 * Keeps the list of remotes and the companion address in the main database. The write handlers
 * refuse a peer that guard::local_only rejects, normalize the input and finish through store_then,
 * which gives the success answer only after the write. The read handlers treat a missing database
 * like a missing value.
 */
#include "core/api/api_links.hpp"

#include <nlohmann/json.hpp>

#include "core/guard_core.hpp"
#include "exchange/links.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "http/rt.hpp"
#include "store/store.hpp"

using nlohmann::json;

namespace api_links {
namespace {

const http::Field kCompanionReq[] = {{"url", http::Kind::String}, {"check", http::Kind::Bool, false}};

constexpr const char* kNoBusvane = "Unter dieser Adresse antwortet kein Busvane. Rechner eingeschaltet und im selben Netz?";

// The stored value of a main-database key; nothing when the database or the key is missing.
std::optional<std::string> stored(const std::string& main_db, std::string_view key) {
  auto db = store::open_readonly(main_db);
  if (!db) return std::nullopt;
  return store::get_meta(*db, key);
}

// Stores the value and answers `done`; a failed write answers 500 with its message.
void store_then(const std::string& main_db, const char* key, std::string value, http::Response done,
                const http::Reply& reply) {
  auto db = store::open(main_db);
  if (!db) return reply(http::write_failed(db.error()));
  if (auto s = store::set_meta(*db, key, value); !s) return reply(http::write_failed(s.error()));
  reply(std::move(done));
}

// Goes out with status 200: a refused companion address is a result the page reads from ok and
// error, not a failed request.
json refusal(const char* text) { return {{"error", text}, {"ok", false}}; }

}  // namespace

void remotes_get(const App& app, http::Request&&, http::Reply reply) {
  rt::blocking([main_db = app.main_db, reply = std::move(reply)] {
    json list = json::array();
    if (auto text = stored(main_db, "remotes")) {
      json v = json::parse(*text, nullptr, /*allow_exceptions=*/false);
      // Text that does not parse leaves the empty array in place, so the page still gets a list.
      if (!v.is_discarded()) list = std::move(v);
    }
    reply(http::json(200, {{"remotes", std::move(list)}}));
  });
}

void remotes_put(const App& app, http::Request&& req, http::Reply reply) {
  json body;
  if (auto bad = http::read_json_value(req, body)) return reply(bad->response());
  if (auto refused = guard::local_only(req.peer)) return reply(std::move(*refused));
  // A body that is not an object is mapped to end(), so it gets the same 400 answer as a missing
  // member.
  auto given = body.is_object() ? body.find("remotes") : body.end();
  if (given == body.end() || !given->is_array()) return reply(http::text(400, "remotes fehlt"));
  json list = links::clean_links(*given);
  rt::blocking([main_db = app.main_db, list = std::move(list), reply = std::move(reply)] {
    // The cleaned list is both stored and answered, so the page sees what was kept of its input.
    store_then(main_db, "remotes", http::dump(list), http::ok_json({{"remotes", list}}), reply);
  });
}

void companion_get(const App& app, http::Request&&, http::Reply reply) {
  rt::blocking([main_db = app.main_db, reply = std::move(reply)] {
    auto url = stored(main_db, "companion");
    // A missing and an empty stored address both answer null.
    reply(http::json(200, {{"url", url && !url->empty() ? json(*url) : json(nullptr)}}));
  });
}

void companion_post(const App& app, http::Request&& req, http::Reply reply) {
  json body;
  if (auto bad = http::read_json(req, kCompanionReq, body)) return reply(bad->response());
  if (auto refused = guard::local_only(req.peer)) return reply(std::move(*refused));
  // Without the member the request is a full one: the address is tested and then stored.
  const bool check_only = body.value("check", false);
  std::string address = links::trimmed_address(body["url"].get_ref<const std::string&>());
  if (address.empty()) {
    // An empty address forgets the companion, also when only a check was asked for.
    return rt::blocking([main_db = app.main_db, reply = std::move(reply)] {
      store_then(main_db, "companion", "", http::ok_json({{"url", nullptr}}), reply);
    });
  }
  // Normalized before the character check, so the check, the probe, the stored value and the
  // answer all use the same form.
  address = links::normal_address(address);
  if (!links::address_chars_ok(address)) return reply(http::json(200, refusal("Ungültige Adresse")));
  rt::blocking([main_db = app.main_db, address = std::move(address), check_only, reply = std::move(reply)] {
    // The address has to answer before it is stored, so a failed probe leaves the former companion
    // in place.
    if (!links::companion_answers(address)) return reply(http::json(200, refusal(kNoBusvane)));
    // A check ends here with the normalized address and no write.
    if (check_only) return reply(http::ok_json({{"url", address}}));
    store_then(main_db, "companion", address, http::ok_json({{"url", address}}), reply);
  });
}

}  // namespace api_links
