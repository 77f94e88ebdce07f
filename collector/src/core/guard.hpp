#pragma once
// The request guard in front of every plant's route table, and the login endpoints.
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "http/http.hpp"
#include "http/reader.hpp"

namespace guard {

// Paths every peer reaches without a login: the identity answer, the login call, icons, manifest.
bool free_path(std::string_view path);

// What the guard decides before it looks at the access password.
enum class Gate {
  pass,         // through, admitted by the peer's address or a free path
  check_login,  // through only with no password set or a valid login cookie
};
Gate gate(const http::Peer& peer, std::string_view path, bool lock_local);

// The answer to a request refused for want of a login: 401 {"error": "Anmeldung nötig",
// "login": true} under /api/, the login page (200, HTML) for any other path.
http::Response refusal(const http::Request& req, std::string_view lang);

// Wraps a plant's route table: every request passes the guard first.
http::Handler remote_guard(App app, http::Handler inner);

// The body of /api/login and /api/access-password (and of the setup page): one text `password`.
std::optional<http::Rejection> read_password(const http::Request& req, std::string& password);

// POST /api/login and POST /api/access-password.
void login(const App& app, http::Request&& req, http::Reply reply);
void access_password(const App& app, http::Request&& req, http::Reply reply);

}  // namespace guard
