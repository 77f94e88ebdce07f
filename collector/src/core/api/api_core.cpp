/*
 * Answers a plant's status document, reads and stores the language, switches server mode and ends
 * the process on request. Handlers do their early checks on the calling thread and move the reply
 * into an rt::blocking task, where the database and service calls run. Status draws on the plant's
 * own database, while language and server mode are kept in the main database. The server mode
 * flags in memory follow the stored values, and the status document reads those flags rather than
 * the database.
 */
#include "core/api/api_core.hpp"

#include <chrono>
#include <spdlog/spdlog.h>

#include "base/env.hpp"
#include "base/version.hpp"
#include "core/exit_task.hpp"
#include "core/flags.hpp"
#include "core/guard_core.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "platform/lan.hpp"
#include "core/lang.hpp"
#include "http/rt.hpp"
#include "core/send_enabled.hpp"
#include "install/service.hpp"
#include "store/store.hpp"
#include "core/plants.hpp"

namespace api_core {
namespace {

using nlohmann::json;

// Upper bound for the events inside one status document; /api/events asks for kEventRows, 20,000,
// instead.
constexpr int64_t kStatusEvents = 20;
constexpr std::chrono::milliseconds kQuitDelay{200};
constexpr std::chrono::milliseconds kServerModeDelay{400};

// What the status document takes from the plant database: statistics, newest events and the
// stored interface (its `key` removed). Any failure gives the empty defaults.
struct StoreReads {
  store::DbStats stats;
  std::vector<store::EventJson> events;
  json iface = nullptr;
};

StoreReads read_store(const std::string& path) {
  StoreReads r;
  auto db = store::open_readonly(path);
  if (!db) return r;
  r.stats = store::stats(*db, path);
  r.events = store::recent_events(*db, kStatusEvents);
  if (auto text = store::get_meta(*db, "iface")) {
    // With exceptions off, broken text becomes a discarded value and iface stays null. An object
    // loses its key before it enters the status document; another kind of JSON value is passed on
    // as it is.
    json v = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!v.is_discarded()) {
      if (v.is_object()) v.erase("key");
      r.iface = std::move(v);
    }
  }
  return r;
}

}  // namespace

std::optional<std::string> file_name(const std::string& path) {
  // The last component that is neither empty nor "."; ".." names no file.
  std::string_view rest = path, last;
  // Walks the parts between slashes and keeps the latest usable one: "/data/plant/./" gives
  // "plant", because "." and the empty part after the last slash are passed over, and "/" gives
  // nothing.
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    // Without a slash this was the final part. Going on would add 1 to npos, which wraps to 0, so
    // nothing would be removed and the loop would not end.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == "..") return std::nullopt;
  return http::utf8_lossy(last);
}

json status_document(const App& app) {
  StoreReads store_part = read_store(app.db);
  std::optional<std::string> pending;
  {
    // The open-file and pending-file handlers change the path under this same mutex. Here it is
    // only looked at, not taken, so the page can still fetch the file afterwards.
    std::lock_guard lk(app.pending->m);
    if (app.pending->path) pending = file_name(*app.pending->path);
  }
  json j = json::object();
  j["accessPw"] = guard::access_hash(app).in_force();
  j["accessPwFixed"] = guard::password_fixed();
  j["collector"] = true;
  j["connection"] = shown_status(app).to_json();
  j["db"] = store_part.stats.to_json();
  j["dbPath"] = http::utf8_lossy(app.db);
  j["events"] = store::EventJson::list_to_json(store_part.events);
  j["headless"] = guard::headless();
  j["iface"] = std::move(store_part.iface);
  j["lan"] = lan::lan_urls(app.port);
  j["lang"] = lang::lang_setting(app.main_db);
  j["lockLocal"] = flags::LOCK_LOCAL.load();
  j["pendingFile"] = pending ? json(*pending) : json(nullptr);
  j["plant"] = app.id;
  j["platform"] = env::get("BV_PLATFORM").value_or("linux");
  j["sendEnabled"] = send_enabled::send_enabled(app.db);
  j["serverMode"] = flags::SERVER_MODE.load();
  j["service"] = service::to_json(service::status());
  j["standalone"] = service::is_standalone();
  j["version"] = version::kVersion;
  return j;
}

void status(const App& app, http::Request&&, http::Reply reply) {
  rt::blocking([app = app.clone(), reply = std::move(reply)] { reply(http::json(200, status_document(app))); });
}

void lang_get(const App& app, http::Request&& req, http::Reply reply) {
  // The header is read now because the request itself is not carried into the task.
  rt::blocking([main_db = app.main_db, accept = req.header("Accept-Language").value_or(""),
                reply = std::move(reply)] {
    json j = json::object();
    j["effective"] = lang::effective_lang(accept, lang::lang_setting(main_db));
    j["lang"] = lang::lang_setting(main_db);
    reply(http::json(200, j));
  });
}

void lang_post(const App& app, http::Request&& req, http::Reply reply) {
  static constexpr http::Field fields[] = {{"lang", http::Kind::String}};
  json body;
  if (auto bad = http::read_json(req, fields, body)) return reply(bad->response());
  if (auto refused = guard::local_only(req.peer)) return reply(std::move(*refused));
  std::string value = body["lang"].get<std::string>();
  // "auto" is a setting of its own and is stored as that word; lang_get works out the effective
  // language from the request header each time.
  if (value != "auto" && !lang::supported(value)) return reply(http::error_json(400, "Ungültige Anfrage"));
  rt::blocking([app = app.clone(), value = std::move(value), reply = std::move(reply)] {
    auto db = store::open(app.main_db);
    // A failed open is turned into a Status, so it shares the error answer with a failed write.
    Status stored = db ? store::set_meta(*db, "lang", value) : Status(db.error());
    reply(stored ? http::ok_json() : http::write_failed(stored.error()));
  });
}

void server_mode(const App& app, http::Request&& req, http::Reply reply) {
  static constexpr http::Field fields[] = {{"enabled", http::Kind::Bool},
                                           {"lockLocal", http::Kind::Bool, false, true}};
  json body;
  if (auto bad = http::read_json(req, fields, body)) return reply(bad->response());
  if (!guard::is_loopback(req.peer)) return reply(http::error_json(403, "Nur am Rechner selbst möglich"));
  bool enabled = body["enabled"].get<bool>();
  auto lock = body.find("lockLocal");
  // Locking is the default when server mode goes on, and only an explicit false prevents it:
  // enabled true with lockLocal missing or null gives true, enabled true with lockLocal false
  // gives false. With enabled false the result is false whatever was sent.
  bool lock_local = enabled && !(lock != body.end() && lock->is_boolean() && !lock->get<bool>());

  rt::blocking([app = app.clone(), enabled, lock_local, reply = std::move(reply)] {
    // Only switching on depends on the password state; switching off goes through without one.
    if (enabled && guard::access_hash(app).kind != guard::AccessHash::set)
      return reply(http::error_json(400, "Bitte zuerst ein Zugangskennwort setzen (Einstellungen → Verbindung)."));
    // The installation goes first: when it fails, the settings stay as they were. In the service
    // itself the restart or stop that ends this process waits until the settings are stored and
    // the answer is given.
    // A main database that cannot be opened stops the change before anything is installed.
    auto db = store::open(app.main_db);
    if (!db) return reply(http::write_failed(db.error()));
    const bool self = service::status().running_as_service;
    const auto ending = self ? service::Ending::later : service::Ending::now;
    // Switching off has to match the kind of installation, so a standalone one takes its own
    // removal path.
    Status done = enabled                       ? service::install_standalone(ending)
                  : service::is_standalone()    ? service::uninstall_standalone(ending)
                                                : service::uninstall(ending);
    if (!done) return reply(http::error_json(400, done.error().message));

    // Both settings and the event belong to one transaction: the first failing write returns its
    // status, and none of the three is kept.
    Status stored = store::transaction(*db, [&]() -> Status {
      if (auto s = store::set_meta(*db, "server_mode", enabled ? "1" : "0"); !s) return s;
      if (auto s = store::set_meta(*db, "lock_local", lock_local ? "1" : "0"); !s) return s;
      return store::event(*db, "service", enabled ? "Dauerbetrieb eingeschaltet" : "Dauerbetrieb ausgeschaltet");
    });
    db->close();
    if (!stored) return reply(http::write_failed(stored.error()));
    // Set after the transaction succeeded, so a failed write leaves the running process on its
    // former mode.
    flags::SERVER_MODE = enabled;
    flags::LOCK_LOCAL = lock_local;

    reply(http::ok_json({{"restart", enabled}}));
    // The service hands over in both directions. Another process ends itself only after switching
    // on; after switching off it keeps running with the new flags.
    if (self)
      exit_task::hand_over(app.registry, kServerModeDelay, enabled);
    else if (enabled)
      exit_task::start(app.registry, kServerModeDelay);
  });
}

void quit(const App& app, http::Request&& req, http::Reply reply) {
  if (!guard::is_loopback(req.peer)) return reply(http::error_json(403, "nicht erlaubt"));
  rt::blocking([registry = app.registry, reply = std::move(reply)] {
    // The service is never ended this way: its manager would only start it again.
    if (service::status().running_as_service) return reply(http::error_json(403, "nicht erlaubt"));
    spdlog::info("Beenden auf Wunsch der App (neue Version)");
    // The delay leaves time for the answer on the next line to go out before the process ends.
    exit_task::start(registry, kQuitDelay);
    reply(http::ok_json());
  });
}

}  // namespace api_core
