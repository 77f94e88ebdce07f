/*
 * Keeps the list of plants in a JSON file beside the main database and brings single plants to
 * life. Reading goes through plant_list_strict, which reports damage, while plant_list turns any
 * error into a list holding just "main". start_plant opens the database writer, builds the App
 * around it, connects a stored interface and finally publishes the plant in the shared registry,
 * where requests find it.
 */
#include "core/plants.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <thread>

#include "base/docfile.hpp"
#include "core/connect.hpp"
#include "base/strict_json.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace {

std::string list_path(const std::string& main_db) {
  return (fs::path(main_db).parent_path() / "anlagen.json").string();
}

// Every element must be an object with a string "id" and an optional 64-bit "created".
std::optional<std::vector<PlantMeta>> parse_list(std::string_view text) {
  // One bad element rejects the whole list. Skipping it would hide a plant, and a later save of
  // the shortened list would drop its entry from the file.
  auto j = strict_json::parse_strict(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<PlantMeta> out;
  for (const auto& e : *j) {
    if (!e.is_object()) return std::nullopt;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) return std::nullopt;
    PlantMeta m{id->get<std::string>(), 0};
    if (auto c = e.find("created"); c != e.end()) {
      auto v = strict_json::as_i64(*c);
      if (!v) return std::nullopt;
      m.created = *v;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// An existing "main" keeps its position and its created value; only a missing one is inserted, at
// the front.
void ensure_main(std::vector<PlantMeta>& list) {
  for (const auto& m : list)
    if (m.id == "main") return;
  list.insert(list.begin(), PlantMeta{"main", 0});
}

}  // namespace

Result<std::vector<PlantMeta>> plant_list_strict(const std::string& main_db) {
  auto path = list_path(main_db);
  std::error_code ec;
  // Only a file that is certainly absent counts as a fresh list. If the check itself fails, ec is
  // set and the code goes on to open the file, so the trouble surfaces as an error instead of an
  // empty list.
  if (!fs::exists(path, ec) && !ec) {
    std::vector<PlantMeta> l;
    ensure_main(l);
    return l;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("Anlagenliste nicht lesbar: " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error("Anlagenliste nicht lesbar: " + path);
  auto l = parse_list(text);
  if (!l) return Error("Anlagenliste beschädigt: " + path);
  ensure_main(*l);
  return *l;
}

// Meant for reading: saving this result after a failure would replace the stored plants with
// "main" alone. Code that writes the list back needs plant_list_strict.
std::vector<PlantMeta> plant_list(const std::string& main_db) {
  auto l = plant_list_strict(main_db);
  if (l) return std::move(l).value();
  return {PlantMeta{"main", 0}};
}

std::string plant_list_text(const std::vector<PlantMeta>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& m : list) {
    nlohmann::ordered_json o;
    o["id"] = m.id;
    o["created"] = m.created;
    arr.push_back(std::move(o));
  }
  // With the replace handler, invalid UTF-8 in an id becomes U+FFFD; the default handler would
  // throw here.
  return arr.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status plant_list_save(const std::string& main_db, const std::vector<PlantMeta>& list) {
  auto st = docfile::replace(list_path(main_db), plant_list_text(list));
  if (!st) return Error("Anlagenliste nicht speicherbar: " + st.error().message);
  return {};
}

std::string plant_dir(const std::string& main_db, const std::string& id) {
  return (fs::path(main_db).parent_path() / "anlagen" / id).string();
}

namespace {
// Initialised with a constant, so it is already null before any dynamic initialiser runs. A table
// set from another source file's static initialiser is therefore not overwritten later.
RouteTable route_table = nullptr;
}  // namespace

void set_route_table(RouteTable fn) { route_table = fn; }

Result<App> start_plant(const std::string& id, const std::string& db, const std::string& main_db,
                        const std::optional<std::string>& ui, std::shared_ptr<PlantRegistry> registry,
                        uint16_t port) {
  fs::path dbp(db);
  // A bare file name has no parent, and there is then no folder to create.
  if (dbp.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dbp.parent_path(), ec);
    if (ec) return Error(ec.message()).context("Datenbank " + db + " lässt sich nicht öffnen");
  }
  auto running = writer::start(dbp);
  if (!running) return running.error().context("Datenbank " + db + " lässt sich nicht öffnen");
  spdlog::info("Anlage {}: Datenbank {}", id, db);

  App app{db,
          main_db,
          id,
          registry,
          ui,
          std::make_shared<tunnel::SharedStatus>(),
          std::make_shared<ConnSlot>(),
          running->tx,
          running->live,
          std::make_shared<PendingFileSlot>(),
          port,
          running->done,
          running->health};

  if (auto cfg = stored_iface(db); cfg && !cfg->host.empty()) {
    spdlog::info("Anlage {}: verbinde gespeicherte Schnittstelle {}", id, cfg->host);
    start_conn(app, *cfg);
  }

  // Built before the registry lock is taken, so the lock covers only the row swap. The shared
  // pointer lets a request go on using this table after its row has been replaced.
  auto routes = std::make_shared<const http::Handler>(route_table ? route_table(app.clone()) : http::Handler{});
  {
    // Erasing and adding under one exclusive lock means no reader finds the id missing in between.
    std::unique_lock lk(registry->m);
    std::erase_if(registry->rows, [&](const PlantRow& r) { return r.id == id; });
    registry->rows.push_back(PlantRow{id, app.clone(), routes});
  }
  return app;
}

tunnel::ConnStatus shown_status(const App& app) {
  // Works on a copy, so the storage failure replaces the message only for this caller and the
  // connection's own status keeps its text.
  tunnel::ConnStatus s = app.status->clone();
  if (app.health)
    if (auto failure = app.health->failure()) s.message = fmt::format("Speichern fehlgeschlagen: {}", *failure);
  return s;
}
