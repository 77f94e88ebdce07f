#pragma once
// The request guard in front of every plant's route table, and the login endpoints.
#include "app.hpp"
#include "http/http.hpp"

namespace guard {
http::Handler remote_guard(App app, http::Handler inner);
void login(const App& app, http::Request&& req, http::Reply reply);
void access_password(const App& app, http::Request&& req, http::Reply reply);
}  // namespace guard
