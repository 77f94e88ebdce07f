/*
 * Maps HTTP paths to handlers and decides which plant answers a request. plant_router turns the
 * static table into a router bound to one App and wraps it in the request guard; a static
 * initialiser registers it with set_route_table, so start_plant can build a table for each plant.
 * root_router sends paths under "/p/" to dispatch_plant, which looks the plant up in the registry
 * and strips the prefix, and everything else to the main plant. Both ways end in the same kind of
 * table, so handlers see the same paths for every plant.
 */
#include "core/serve/routes.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/api/api_core.hpp"
#include "core/api/api_docs.hpp"
#include "core/api/api_files.hpp"
#include "core/api/api_knx.hpp"
#include "core/api/api_links.hpp"
#include "core/api/api_modbus.hpp"
#include "core/api/api_plants.hpp"
#include "core/api/api_remote.hpp"
#include "core/api/api_platform.hpp"
#include "core/api/api_selfupdate.hpp"
#include "core/api/api_send.hpp"
#include "core/api/api_transfer.hpp"
#include "core/api/api_service.hpp"
#include "core/api/api_sync.hpp"
#include "core/guard.hpp"
#include "http/json_out.hpp"
#include "core/icons.hpp"
#include "core/plants.hpp"
#include "core/api/api_ui.hpp"
#include "base/env.hpp"
#include "core/guard_origin.hpp"

namespace {

struct Row {
  const char* method;
  const char* path;
  AppHandler handler;
  bool reads_body;
};

void manifest(const App&, http::Request&&, http::Reply reply) {
  // Built on the first request and kept for the life of the program; initialisation of a local
  // static is thread-safe. The text depends on no plant, so all tables can share it.
  static const std::string text = [] {
    nlohmann::ordered_json icon1 = {{"sizes", "180x180"}, {"src", "/touch-icon-180.png"}, {"type", "image/png"}};
    nlohmann::ordered_json icon2 = {{"sizes", "512x512"}, {"src", "/touch-icon-512.png"}, {"type", "image/png"}};
    nlohmann::json m;
    m["background_color"] = "#0b1517";
    m["display"] = "standalone";
    // The icons are ordered_json and the manifest is plain json, two different types, so they are
    // converted by way of their text. Plain json sorts its keys, which makes the output order
    // independent of the assignments above.
    m["icons"] = nlohmann::json::array({nlohmann::json::parse(icon1.dump()), nlohmann::json::parse(icon2.dump())});
    m["lang"] = "de";
    m["name"] = "Busvane";
    m["short_name"] = "Busvane";
    m["start_url"] = "/";
    m["theme_color"] = "#0b1517";
    return m.dump();
  }();
  http::Response r;
  r.body = text;
  r.header("Content-Type", "application/manifest+json");
  reply(std::move(r));
}

http::Response png(std::string_view bytes) {
  http::Response r;
  r.body.assign(bytes.data(), bytes.size());
  r.header("Content-Type", "image/png");
  // Browsers may reuse an icon for 86400 seconds, one day, so a changed image can take that long
  // to appear.
  r.header("Cache-Control", "max-age=86400");
  return r;
}
void icon_small(const App&, http::Request&&, http::Reply reply) { reply(png(icons::small())); }
void icon_large(const App&, http::Request&&, http::Reply reply) { reply(png(icons::large())); }

// The table, in registration order. Every GET row also answers HEAD.
const Row kRows[] = {
    {"GET", "/", api_ui::ui, false},
    {"GET", "/manifest.webmanifest", manifest, false},
    {"GET", "/touch-icon-180.png", icon_small, false},
    {"GET", "/apple-touch-icon.png", icon_small, false},
    {"GET", "/apple-touch-icon-precomposed.png", icon_small, false},
    {"GET", "/favicon.ico", icon_small, false},
    {"GET", "/touch-icon-512.png", icon_large, false},
    {"GET", "/api/status", api_core::status, false},
    {"GET", "/api/ident", api_knx::ident, false},
    {"GET", "/api/send-config", api_send::send_config_get, false},
    {"POST", "/api/send-config", api_send::send_config_post, true},
    {"POST", "/api/send", api_send::send_telegram, true},
    {"GET", "/api/sent", api_send::sent_log, false},
    {"GET", "/api/search", api_send::search, false},
    {"POST", "/api/connect", api_knx::connect, true},
    {"POST", "/api/disconnect", api_knx::disconnect, false},
    {"GET", "/api/telegrams", api_knx::telegrams, false},
    {"GET", "/api/sync", api_sync::sync_out, false},
    {"POST", "/api/remote-iface", api_remote::remote_iface, true},
    {"GET", "/api/self-update", api_selfupdate::self_update_get, false},
    {"POST", "/api/self-update", api_selfupdate::self_update_post, true},
    {"GET", "/api/events", api_knx::events, false},
    {"GET", "/api/live", api_knx::live, false},
    {"GET", "/api/service", api_service::service_status, false},
    {"POST", "/api/service", api_service::service_action, true},
    {"POST", "/api/open-file", api_files::open_file, true},
    {"GET", "/api/pending-file", api_files::pending_file, false},
    {"GET", "/api/project", api_docs::project_get, false},
    {"PUT", "/api/project", api_docs::project_put, true},
    {"GET", "/api/notes", api_docs::notes_get, false},
    {"PATCH", "/api/notes", api_docs::notes_patch, true},
    {"POST", "/api/export", api_transfer::export_local, false},
    {"GET", "/api/export-file", api_transfer::export_file, false},
    {"POST", "/api/reveal", api_platform::reveal, true},
    {"GET", "/api/lang", api_core::lang_get, false},
    {"POST", "/api/lang", api_core::lang_post, true},
    {"POST", "/api/open-url", api_platform::open_url, true},
    {"POST", "/api/save-csv", api_files::save_csv, true},
    {"GET", "/api/companion", api_links::companion_get, false},
    {"POST", "/api/companion", api_links::companion_post, true},
    {"POST", "/api/quit", api_core::quit, false},
    {"POST", "/api/reset-plant", api_plants::reset_plant, false},
    {"POST", "/api/login", guard::login, true},
    {"POST", "/api/server-mode", api_core::server_mode, true},
    {"POST", "/api/access-password", guard::access_password, true},
    {"POST", "/api/import", api_transfer::import_upload, false},  // streams its body, no limit
    {"GET", "/api/plants", api_plants::plants_get, false},
    {"POST", "/api/plants", api_plants::plants_post, true},
    {"DELETE", "/api/plants/{id}", api_plants::plants_delete, false},
    {"GET", "/api/remotes", api_links::remotes_get, false},
    {"PUT", "/api/remotes", api_links::remotes_put, true},
    {"GET", "/api/modbus/scan", api_modbus::modbus_scan, false},
    {"POST", "/api/modbus/read", api_modbus::modbus_read, true},
    {"POST", "/api/modbus/sunspec", api_modbus::modbus_sunspec, true},
    {"GET", "/api/modbus/devices", api_modbus::modbus_devices_get, false},
    {"PUT", "/api/modbus/devices", api_modbus::modbus_devices_put, true},
};

}  // namespace

http::Handler plant_router(App app) {
  auto table = std::make_shared<http::Router>();
  // One App copy serves all rows of this table, and the route closures keep it alive as long as
  // the router exists. It must be cloned before app is moved into the guard at the end.
  auto shared = std::make_shared<const App>(app.clone());
  for (const auto& row : kRows) {
    AppHandler h = row.handler;
    table->add(http::Route{row.method, row.path,
                           [shared, h](http::Request&& req, http::Reply reply) {
                             h(*shared, std::move(req), std::move(reply));
                           },
                           row.reads_body});
  }
  http::Handler inner = table->handler();
  // The guard wraps the finished router, so a new row in kRows is covered without further work.
  return guard::remote_guard(std::move(app), std::move(inner));
}

namespace {
// Every plant started in this program gets its table from here (see set_route_table).
const bool route_table_set = (set_route_table(plant_router), true);
}  // namespace

// Serves one request for a plant below "/p/{id}". For id "a1" and the target
// "/p/a1/api/status?x=1", base is "/p/a1", rest becomes "/api/status" and the target
// "/api/status?x=1", so the plant's table matches the same paths as at the root. An unknown id
// gets a 404.
void dispatch_plant(const std::shared_ptr<PlantRegistry>& registry, http::Request&& req, http::Reply reply) {
  std::string id;
  if (auto it = req.params.find("id"); it != req.params.end()) id = it->second;
  std::shared_ptr<const http::Handler> table;
  // "main" is served at the root only, so "/p/main" ends in the 404 below. Overlong ids skip the
  // search altogether.
  if (id != "main" && id.size() <= kMaxPlantIdLength) {
    std::shared_lock lk(registry->m);
    for (const auto& row : registry->rows) {
      if (row.id == id) {
        // Copying the pointer keeps the table alive after the lock is released. The handler then
        // runs without the lock, so it can start a plant, which needs the same mutex exclusively.
        table = row.routes;
        break;
      }
    }
  }
  if (!table) {
    reply(http::text(404, "Anlage nicht gefunden"));
    return;
  }
  std::string base = "/p/" + id;
  std::string rest = "/";
  // A path no longer than base, such as "/p/a1", or one that does not begin with it keeps the rest
  // "/", the plant's start page.
  if (req.path.size() > base.size() && req.path.compare(0, base.size(), base) == 0) {
    rest = req.path.substr(base.size());
    if (rest.empty() || rest[0] != '/') rest = "/";  // "/p/ab" matched as prefix of "/p/abc"
  }
  req.path = rest;
  // The path and the target are rewritten together, so that both describe the request as the
  // plant's table sees it; the query is carried over unchanged.
  req.target = req.query ? rest + "?" + *req.query : rest;
  bool control = false;
  for (unsigned char c : base)
    if (c < 0x20 || c == 0x7f) control = true;
  // Tells the plant under which prefix it is reached. An id with a control character is not put
  // into a header value, where a line break could end the header early.
  if (!control) req.set_header("x-bv-plant-base", base);
  (*table)(std::move(req), std::move(reply));
}

http::Handler root_router(App main_app) {
  // Taken before main_app is moved into plant_router on the next line.
  auto registry = main_app.registry;
  http::Handler plant = plant_router(std::move(main_app));
  auto fwd = [registry](http::Request&& req, http::Reply reply) {
    dispatch_plant(registry, std::move(req), std::move(reply));
  };
  auto outer = std::make_shared<http::Router>();
  outer->add(http::Route{"*", "/p/{id}", fwd, false});
  outer->add(http::Route{"*", "/p/{id}/", fwd, false});
  outer->add(http::Route{"*", "/p/{id}/{*rest}", fwd, false});
  return [outer, plant](http::Request&& req, http::Reply reply) {
    // The prefix alone decides: "/plants" and "/p" go to the main plant, while a path under "/p/"
    // stays with the outer router even when none of its routes match.
    if (req.path.rfind("/p/", 0) == 0) {
      (*outer)(std::move(req), std::move(reply));
    } else {
      plant(std::move(req), std::move(reply));
    }
  };
}

http::ServerOptions server_options() {
  http::ServerOptions o;
  // BV_HTTP_TIMEOUT_MS shortens the head, keep-alive, body and write time-outs (for tests).
  if (auto v = env::get_nonempty("BV_HTTP_TIMEOUT_MS")) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The whole value must be a positive number that fits 64 bits. "250" sets all four time-outs
    // to 250 ms; "250ms", "0" and "-5" leave the defaults in place.
    if (ec == std::errc() && end == v->data() + v->size() && n > 0) {
      auto& t = o.timings;
      t.head = t.keep_alive = t.body = t.write = std::chrono::milliseconds(n);
    }
  }
  // The ingress proxy stands for every browser behind it: only the total caps it.
  o.uncapped = [](const http::Peer& p) { return guard::is_ingress_proxy(p); };
  return o;
}
