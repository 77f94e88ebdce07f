#pragma once
// The self-update endpoints: the update state and the automatic-update setting, and updating now.
// They act on the process; the setting lives in the main database.
#include "core/app.hpp"
#include "http/http.hpp"

namespace api_selfupdate {
// GET /api/self-update: {"auto", "state"}; starts the first check when due.
void self_update_get(const App& app, http::Request&& req, http::Reply reply);
// POST /api/self-update {"action": "now" | "auto", "auto"?: bool}, for peers admin_ok admits.
void self_update_post(const App& app, http::Request&& req, http::Reply reply);
}  // namespace api_selfupdate
