#pragma once
// Plants: the plant list file, plant folders, starting a plant.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "base/error.hpp"

struct PlantMeta {
  std::string id;
  int64_t created = 0;
};

// The plant list beside the main database; "main" put in front when missing; any failure: just "main".
std::vector<PlantMeta> plant_list(const std::string& main_db);
// The same, but a file that exists and cannot be read or parsed is an error (never overwritten).
Result<std::vector<PlantMeta>> plant_list_strict(const std::string& main_db);
// Replaces anlagen.json through a unique temporary file (fsync, rename).
Status plant_list_save(const std::string& main_db, const std::vector<PlantMeta>& list);
// Pretty-printed list text as stored in anlagen.json.
std::string plant_list_text(const std::vector<PlantMeta>& list);
// The longest id the collector makes: "a" and the 16 hex digits of a millisecond count.
// Anything longer names no plant and is turned away before it reaches a file name or the log.
inline constexpr size_t kMaxPlantIdLength = 17;
// <data folder>/anlagen/<id>
std::string plant_dir(const std::string& main_db, const std::string& id);

// Brings one plant to life and registers it (replacing a row of the same id).
Result<App> start_plant(const std::string& id, const std::string& db, const std::string& main_db,
                        const std::optional<std::string>& ui, std::shared_ptr<PlantRegistry> registry,
                        uint16_t port);

// The route table of one plant. The table sits above the plants (it holds the plant endpoints,
// which start plants), so it hands itself in: core/serve/routes.cpp sets it when the program
// starts. Unset, a plant has no table of its own.
using RouteTable = http::Handler (*)(App app);
void set_route_table(RouteTable fn);

// The plant's connection status as shown: while storing fails for longer than a few seconds, its
// message names that failure instead.
tunnel::ConnStatus shown_status(const App& app);
