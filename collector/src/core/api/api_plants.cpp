/*
 * Keeps three things in step when plants come and go: the stored plant list, the registry of
 * running plants and each plant's folder. Handlers refuse what they can at once and run the rest
 * through on_pool, which sends the returned response. Creating saves the list before starting the
 * plant; deleting takes the plant out of the registry, stops it, and then removes its list entry
 * and folder. The list lock and the registry's own lock are separate: list_lock is taken first
 * where both are needed.
 */
#include "core/api/api_plants.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/docfile.hpp"
#include "core/connect.hpp"
#include "core/guard_core.hpp"
#include "exchange/transfer_names.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "http/rt.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace api_plants {
namespace {

// Creations and deletions change the plant list by read, change and rewrite: one at a time.
std::mutex list_lock;
// The milliseconds of the last id handed out, so two creations in one millisecond differ.
int64_t last_ms = -1;

// Clamped at 0 because hex_id casts to unsigned, where a negative time would turn into a huge
// number.
int64_t wall_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

// 255 gives "aff". The longest result is "a", 16 hex digits and the terminator, 18 bytes, so the
// buffer cannot be too short.
std::string hex_id(int64_t ms) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "a%llx", static_cast<unsigned long long>(ms));
  return buf;
}

// Returns a copy so that callers can read files and start plants without holding the registry
// lock.
std::vector<PlantRow> registry_rows(const App& app) {
  std::shared_lock lk(app.registry->m);
  return app.registry->rows;
}

// Takes the plant's row out of the registry; from then on /p/{id}/ answers 404.
std::optional<PlantRow> unregister(const App& app, const std::string& id) {
  std::unique_lock lk(app.registry->m);
  auto& rows = app.registry->rows;
  auto it = std::find_if(rows.begin(), rows.end(), [&](const PlantRow& r) { return r.id == id; });
  if (it == rows.end()) return std::nullopt;
  PlantRow row = std::move(*it);
  rows.erase(it);
  return row;
}

// Reads project.json from disk on each call, so it belongs on the blocking pool. A plant without a
// readable project document is still listed, with an empty name. The main plant has an empty base
// because it is not served under /p/.
nlohmann::json entry(const PlantRow& row, const std::string& current) {
  auto project = docfile::read(docfile::beside(row.app.db, "project.json"));
  auto st = row.app.status->clone();
  nlohmann::json e;
  e["base"] = row.id == "main" ? std::string() : "/p/" + row.id;
  e["current"] = row.id == current;
  e["host"] = st.host;
  e["id"] = row.id;
  e["name"] = project ? plant_name(*project) : std::string();
  e["state"] = st.state;
  return e;
}

// What a create or delete does to the list and to the registry, under list_lock.
struct Created {
  std::string id;
  App app;
};

// The lock is held from reading the list until the plant has started, so a second creation sees
// the first one's id. An unreadable list ends the creation before anything is written.
Result<Created> create(const App& app) {
  std::lock_guard lk(list_lock);
  auto list = plant_list_strict(app.main_db);
  if (!list) return list.error();
  std::vector<std::string> registered;
  for (const auto& r : registry_rows(app)) registered.push_back(r.id);
  int64_t ms = 0;
  // last_ms + 1 wins when the clock has stood still or gone back: with last_ms at 1000 and a clock
  // of 1000 or 990, the search starts at 1001. new_id may move further past taken ids, so last_ms
  // takes the value it chose, not the one it was given.
  std::string id = new_id(std::max(wall_ms(), last_ms + 1), *list, registered, &ms);
  last_ms = ms;
  // The list stores whole seconds while the id encodes milliseconds: 5999 ms is saved as 5.
  list->push_back(PlantMeta{id, ms / 1000});
  if (auto saved = plant_list_save(app.main_db, *list); !saved) return saved.error();
  auto db = (fs::path(plant_dir(app.main_db, id)) / "collector.db").string();
  auto started = start_plant(id, db, app.main_db, app.ui, app.registry, app.port);
  if (!started) return started.error();
  return Created{id, std::move(started).value()};
}

void forget(const App& app, const std::string& id) {
  std::lock_guard lk(list_lock);
  // An unreadable list is left as it is rather than replaced by a shortened one.
  if (auto list = plant_list_strict(app.main_db)) {
    // An id that is not in the list removes nothing, and the list is saved again unchanged.
    std::erase_if(*list, [&](const PlantMeta& m) { return m.id == id; });
    if (auto saved = plant_list_save(app.main_db, *list); !saved)
      spdlog::warn("Anlage {}: Anlagenliste nicht gespeichert: {}", id, saved.error().chain());
  }
  std::error_code ec;
  // The error_code overload reports failure without throwing, and a folder that does not exist is
  // no error. A failed removal is only logged, so the deletion still answers ok.
  fs::remove_all(plant_dir(app.main_db, id), ec);
  if (ec) spdlog::warn("Anlage {}: Ordner nicht gelöscht: {}", id, ec.message());
}

Status wipe_recording(const App& app) {
  auto db = store::open(app.db);
  if (!db) return db.error();
  // All database changes take effect together or not at all. The two files cannot be rolled back,
  // so they are removed only after the transaction has succeeded.
  auto done = store::transaction(*db, [&]() -> Status {
    // Only these two settings are cleared from meta; other keys, such as the Modbus device list
    // under "modbus", outlive a reset.
    if (auto s = store::exec(*db, "DELETE FROM telegrams; DELETE FROM events; DELETE FROM sent; DELETE FROM acks; "
                                  "DELETE FROM meta WHERE key IN ('iface','send_enabled');");
        !s)
      return s;
    // A collector that pulls from this one learns from the new epoch that the ids start again.
    if (auto s = store::set_meta(*db, "sync_epoch", store::new_epoch()); !s) return s;
    return store::event(*db, "plant", "Neue Anlage begonnen – bisherige Aufzeichnung gelöscht");
  });
  if (!done) return done;
  std::error_code ec;
  fs::remove(docfile::beside(app.db, "project.json"), ec);
  fs::remove(docfile::beside(app.db, "notes.json"), ec);
  return Unit{};
}

// Runs work on the blocking pool; a job that throws answers 500 with what it threw.
template <class F>
void on_pool(http::Reply reply, F work) {
  // The lambda is mutable so that work may be a callable that changes its own captures.
  rt::blocking([reply = std::move(reply), work = std::move(work)]() mutable {
    try {
      reply(work());
    } catch (const std::exception& e) {
      reply(http::error_json(500, e.what()));
    }
  });
}

}  // namespace

std::string plant_name(std::string_view project_text) {
  return transfer::project_plant_name(project_text).value_or(std::string());
}

// "/api/plants/a1f/" gives "a1f", and a path without a slash is returned whole. Nothing is
// percent-decoded, so an escaped id keeps its '%' and is then turned down by deletable.
std::string id_from_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The id is handed to plant_dir and the resulting folder is removed with its contents, so no '.',
// '/' or '\' may get through. The ranges are spelled out because std::isalnum depends on the
// locale.
bool deletable(std::string_view id) {
  if (id.empty() || id == "main") return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::string new_id(int64_t now_ms, const std::vector<PlantMeta>& list, const std::vector<std::string>& taken_too,
                   int64_t* chosen_ms) {
  auto taken = [&](const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const PlantMeta& m) { return m.id == id; }) ||
           std::find(taken_too.begin(), taken_too.end(), id) != taken_too.end();
  };
  int64_t ms = now_ms;
  while (taken(hex_id(ms))) ++ms;
  if (chosen_ms) *chosen_ms = ms;
  return hex_id(ms);
}


void plants_get(const App& app, http::Request&&, http::Reply reply) {
  on_pool(std::move(reply), [app = app.clone()] {
    auto list = plant_list(app.main_db);
    auto rows = registry_rows(app);
    auto plants = nlohmann::json::array();
    // The stored list decides order and membership. An entry without a registry row is skipped,
    // and so is a registered plant that the list does not hold.
    for (const auto& m : list) {
      auto row = std::find_if(rows.begin(), rows.end(), [&](const PlantRow& r) { return r.id == m.id; });
      if (row != rows.end()) plants.push_back(entry(*row, app.id));
    }
    return http::json(200, nlohmann::json{{"plants", std::move(plants)}});
  });
}

void plants_post(const App& app, http::Request&& req, http::Reply reply) {
  nlohmann::json body;
  // No fields are expected, but the body is still read first, so a malformed one is answered as
  // such before the peer is checked.
  if (auto bad = http::read_json(req, {}, body)) {
    reply(bad->response());
    return;
  }
  if (auto refused = guard::local_only(req.peer)) {
    reply(std::move(*refused));
    return;
  }
  on_pool(std::move(reply), [app = app.clone()] {
    auto made = create(app);
    if (!made) return http::error_json(500, made.error().chain());
    return http::ok_json({{"base", "/p/" + made->id}, {"id", made->id}});
  });
}

void plants_delete(const App& app, http::Request&& req, http::Reply reply) {
  if (auto refused = guard::local_only(req.peer)) {
    reply(std::move(*refused));
    return;
  }
  auto id = id_from_path(req.path);
  if (!deletable(id)) {
    reply(http::error_json(400, "Diese Anlage kann nicht gelöscht werden."));
    return;
  }
  if (id.size() > kMaxPlantIdLength) {
    reply(http::error_json(404, "Anlage nicht gefunden"));
    return;
  }
  on_pool(std::move(reply), [app = app.clone(), id] {
    // The row leaves the registry first, so no new request finds the plant while it is being
    // stopped, and its connection is stopped before its folder goes. An id that is not registered
    // skips this step, still goes through forget and answers ok.
    if (auto row = unregister(app, id)) stop_conn(row->app);
    forget(app, id);
    return http::ok_json();
  });
}

void reset_plant(const App& app, http::Request&& req, http::Reply reply) {
  if (auto refused = guard::local_only(req.peer)) {
    reply(std::move(*refused));
    return;
  }
  on_pool(std::move(reply), [app = app.clone()] {
    // Stopped before the wipe, so that the old connection does not add rows to tables that have
    // just been emptied. It is not started again here.
    stop_conn(app);
    auto done = wipe_recording(app);
    if (!done) return http::error_json(500, done.error().chain());
    return http::ok_json();
  });
}

}  // namespace api_plants
