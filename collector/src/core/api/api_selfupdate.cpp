/*
 * Reports and controls the program's own updating. Both handlers act on main_db, not on the
 * database of the plant the request came through, so the setting is shared by all plants. Database
 * work runs inside rt::blocking, and a post is checked for permission there before its action is
 * looked at.
 */
#include "core/api/api_selfupdate.hpp"

#include <nlohmann/json.hpp>

#include "core/guard_core.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "http/rt.hpp"
#include "install/selfupdate.hpp"
#include "store/store.hpp"

namespace api_selfupdate {
namespace {

const http::Field kSelfUpdateReq[] = {{"action", http::Kind::String}, {"auto", http::Kind::Bool, /*required=*/false}};

Status store_auto(const std::string& main_db, bool on) {
  auto db = store::open(main_db);
  if (!db) return db.error();
  return store::set_meta(*db, "upd_auto", on ? "1" : "0");
}

}  // namespace

void self_update_get(const App& app, http::Request&&, http::Reply reply) {
  // Called before the state is read below; the answer carries whatever state is known by then and
  // does not wait for a result here.
  selfupdate::ensure_checked();
  rt::blocking([main_db = app.main_db, reply = std::move(reply)] {
    nlohmann::json out;
    out["auto"] = selfupdate::auto_enabled(main_db);
    out["state"] = selfupdate::to_json(selfupdate::state());
    reply(http::json(200, out));
  });
}

void self_update_post(const App& app, http::Request&& req, http::Reply reply) {
  nlohmann::json body;
  if (auto rejected = http::read_json(req, kSelfUpdateReq, body)) return reply(rejected->response());
  // The guard and the setting read and write the main database: off the io threads.
  rt::blocking([main_db = app.main_db, req = std::move(req), body = std::move(body), reply = std::move(reply)] {
    // admin_ok needs the whole request, which is why req moves into the job along with the parsed
    // body.
    if (!guard::admin_ok(main_db, req)) return reply(http::error_json(403, "nicht erlaubt"));
    const std::string action = body["action"].get<std::string>();
    if (action == "now") {
      if (auto st = selfupdate::update_now(); !st) return reply(http::error_json(400, st.error().message));
      // Written only after update_now has accepted, so a refused update leaves no event.
      selfupdate::write_event(main_db, "Aktualisierung auf Wunsch gestartet");
      return reply(http::ok_json());
    }
    if (action == "auto") {
      // {"action":"auto"} without a value switches automatic updates on and stores "1".
      const bool on = !body.contains("auto") || body["auto"].get<bool>();
      if (auto st = store_auto(main_db, on); !st) return reply(http::write_failed(st.error()));
      return reply(http::ok_json({{"auto", on}}));
    }
    reply(http::error_json(400, "Unbekannte Aktion"));
  });
}

}  // namespace api_selfupdate
