#pragma once
// What the guard and the settings endpoints decide from: the access hash, the login cookie, the
// peer classes and headless mode.
#include <optional>
#include <string>
#include <string_view>

#include "base/guard_hash.hpp"
#include "core/app.hpp"
#include "http/http.hpp"

namespace guard {

// The Set-Cookie value carrying the login token.
std::string login_cookie(std::string_view hash);

struct AccessHash {
  enum Kind { none, set, locked } kind = none;  // locked: the main database cannot be read
  std::string hash;
  bool in_force() const { return kind != none; }
};
// BV_PASSWORD, else the add-on options' password, else main meta access_pw; read anew each call.
AccessHash access_hash(const std::string& main_db);
inline AccessHash access_hash(const App& app) { return access_hash(app.main_db); }
// BV_PASSWORD set, valid UTF-8 and not empty.
bool password_fixed();
// The add-on options file's `password` when it is a non-empty text (any read or parse failure: none).
std::optional<std::string> options_password();

// A password as the access-password endpoint and the setup take it: Unicode white space trimmed
// from both ends (text::trim); a non-empty result of fewer than 6 characters (code points) is too short.
bool too_short(std::string_view trimmed);

// A Cookie header carries bv_auth=<token of this hash> (compared in constant time).
bool has_auth(const http::Request& req, const AccessHash& h);

bool headless();  // BV_HEADLESS exactly "1", or server mode on
bool is_loopback(const http::Peer& p);
bool is_private(const http::Peer& p);  // the local-network ranges, mapped forms included
bool is_local(const http::Peer& p);    // loopback, or a local-network peer in headless mode
// Nothing when the peer is local; otherwise the finished 403 answer.
std::optional<http::Response> local_only(const http::Peer& p);
// The same for routes that hand the user's files out: only a loopback peer passes, whatever the mode.
std::optional<http::Response> loopback_only(const http::Peer& p);
// Loopback, or a valid login cookie under a set password, or else is_local.
bool admin_ok(const std::string& main_db, const http::Request& req);
inline bool admin_ok(const App& app, const http::Request& req) { return admin_ok(app.main_db, req); }

bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace guard
