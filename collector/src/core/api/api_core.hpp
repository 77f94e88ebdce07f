#pragma once
// Core endpoints of every plant's route table: the status document, the language setting,
// server mode and quit.
#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "http/http.hpp"

namespace api_core {

// GET /api/status
void status(const App& app, http::Request&& req, http::Reply reply);
// GET /api/lang, POST /api/lang
void lang_get(const App& app, http::Request&& req, http::Reply reply);
void lang_post(const App& app, http::Request&& req, http::Reply reply);
// POST /api/server-mode
void server_mode(const App& app, http::Request&& req, http::Reply reply);
// POST /api/quit
void quit(const App& app, http::Request&& req, http::Reply reply);

// The status document of one plant. Blocks (database reads): call it on the blocking pool.
nlohmann::json status_document(const App& app);

// The last component of a path as display text; nothing for a path without a final name.
std::optional<std::string> file_name(const std::string& path);

}  // namespace api_core
