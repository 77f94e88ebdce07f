#include "guard.hpp"

#include "routes.hpp"

namespace guard {
// Access control comes with the login work; until then every request passes.
http::Handler remote_guard(App, http::Handler inner) { return inner; }
void login(const App& app, http::Request&& req, http::Reply reply) { not_yet(app, std::move(req), std::move(reply)); }
void access_password(const App& app, http::Request&& req, http::Reply reply) {
  not_yet(app, std::move(req), std::move(reply));
}
}  // namespace guard
