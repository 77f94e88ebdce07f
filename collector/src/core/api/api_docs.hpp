#pragma once
// The page's two documents of a plant: the notes (merged member by member) and the project
// (stored as sent).
#include <nlohmann/json_fwd.hpp>

#include "core/app.hpp"
#include "http/http.hpp"

namespace api_docs {

// The plant's notes.json as an object; {} when it is missing, unreadable or not an object.
nlohmann::json read_notes(const App& app);
// Applies a notes change: a null member removes that key, any other value replaces it whole.
void merge_notes(nlohmann::json& notes, const nlohmann::json& change);

// Handlers of the route table.
void notes_get(const App& app, http::Request&& req, http::Reply reply);
void notes_patch(const App& app, http::Request&& req, http::Reply reply);
void project_get(const App& app, http::Request&& req, http::Reply reply);
void project_put(const App& app, http::Request&& req, http::Reply reply);

}  // namespace api_docs
