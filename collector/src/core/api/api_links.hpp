#pragma once
// The links to other collectors and the companion address, process settings of the main
// database whichever plant a request names.
#include "core/app.hpp"
#include "http/http.hpp"

namespace api_links {

// GET /api/remotes, PUT /api/remotes
void remotes_get(const App& app, http::Request&& req, http::Reply reply);
void remotes_put(const App& app, http::Request&& req, http::Reply reply);
// GET /api/companion, POST /api/companion
void companion_get(const App& app, http::Request&& req, http::Reply reply);
void companion_post(const App& app, http::Request&& req, http::Reply reply);

}  // namespace api_links
