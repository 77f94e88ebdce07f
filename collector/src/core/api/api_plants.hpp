#pragma once
// Listing, creating, deleting and resetting plants.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "http/http.hpp"
#include "core/plants.hpp"

namespace api_plants {

// The display name from a project document's text: project.plantName when present (a string,
// else ""), otherwise project.name when it is a string, else "".
std::string plant_name(std::string_view project_text);
// The plant id of a DELETE /api/plants/{id} path: its last segment, taken literally.
std::string id_from_path(std::string_view path);
// Ids that may be deleted: not "main", not empty, ASCII letters and digits only.
bool deletable(std::string_view id);
// "a" + lower-case hex of the milliseconds, starting at `now_ms` and moving to the next
// millisecond while the id is taken (by the list or by `taken_too`).
std::string new_id(int64_t now_ms, const std::vector<PlantMeta>& list, const std::vector<std::string>& taken_too,
                   int64_t* chosen_ms = nullptr);

// Handlers of the route table.
void plants_get(const App& app, http::Request&& req, http::Reply reply);
void plants_post(const App& app, http::Request&& req, http::Reply reply);
void plants_delete(const App& app, http::Request&& req, http::Reply reply);
void reset_plant(const App& app, http::Request&& req, http::Reply reply);

}  // namespace api_plants
