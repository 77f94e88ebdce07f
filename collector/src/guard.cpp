/*
 * Decides for each request whether it reaches the route table, and answers the requests that log
 * in or change the password. remote_guard asks gate first; what gate does not pass goes to the
 * blocking pool, where the stored hash is read and the request is either posted back to the table
 * or answered by refusal. login and access_password validate the body before they touch the
 * database, and both hand out a cookie built from the stored hash, which has_auth later compares
 * with the hash read anew.
 */
#include "guard.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "flags.hpp"
#include "guard_core.hpp"
#include "guard_origin.hpp"
#include "http/json_out.hpp"
#include "lang.hpp"
#include "login_page.hpp"
#include "rt.hpp"
#include "store.hpp"

namespace guard {
namespace {

bool api_path(std::string_view path) { return path.size() >= 5 && path.starts_with("/api/"); }

// Lets the request through to the table, unless a request that no login cookie admitted comes
// from another site.
void pass_uncredentialed(const http::Handler& inner, http::Request&& req, const http::Reply& reply) {
  if (auto r = cross_site_refusal(req, is_loopback(req.peer))) {
    reply(std::move(*r));
    return;
  }
  inner(std::move(req), reply);
}

}  // namespace

bool free_path(std::string_view path) {
  return path == "/api/ident" || path == "/api/login" || path.ends_with(".png") || path.ends_with(".ico") ||
         path.ends_with(".webmanifest");
}

// With lock_local off, a loopback peer passes on any path. With it on, only the free paths and
// /api/quit stay open to that peer, and everything else needs the login, as it does for remote
// peers.
Gate gate(const http::Peer& peer, std::string_view path, bool lock_local) {
  if (path.empty()) path = "/";
  if (free_path(path)) return Gate::pass;
  if (is_loopback(peer)) return (!lock_local || path == "/api/quit") ? Gate::pass : Gate::check_login;
  return Gate::check_login;
}

http::Response refusal(const http::Request& req, std::string_view lang) {
  if (api_path(req.path)) {
    return http::json(401, nlohmann::json{{"error", "Anmeldung nötig"}, {"login", true}});
  }
  http::Response r;
  // The page goes out under the URL that was asked for, with the default status 200. Hence
  // no-store below: a cached copy would otherwise show up there again after the login.
  r.body = login_page(lang, ingress_prefix(req));
  r.header("Content-Type", "text/html; charset=utf-8");
  r.header("Cache-Control", "no-store");
  return r;
}

http::Handler remote_guard(App app, http::Handler inner) {
  // The returned handler is a std::function and gets copied; the shared pointers make all copies
  // use one path string and one table.
  auto main_db = std::make_shared<const std::string>(app.main_db);
  auto table = std::make_shared<const http::Handler>(std::move(inner));
  return [main_db, table](http::Request&& req, http::Reply reply) {
    if (gate(req.peer, req.path, flags::LOCK_LOCAL.load()) == Gate::pass) {
      pass_uncredentialed(*table, std::move(req), reply);
      return;
    }
    // The password lives in the main database: read it off the io threads.
    auto held = std::make_shared<http::Request>(std::move(req));
    rt::blocking([main_db, table, held, reply] {
      AccessHash h = access_hash(*main_db);
      // Without a password there is nothing to log in to, so remote peers get in too, but the
      // cross-site check still applies to them.
      if (h.kind == AccessHash::none) {
        rt::post([table, held, reply] { pass_uncredentialed(*table, std::move(*held), reply); });
      } else if (has_auth(*held, h)) {
        rt::post([table, held, reply] { (*table)(std::move(*held), reply); });
      } else {
        // Only the login page is worded; the 401 object of an API path needs no language.
        std::string lang;
        if (!api_path(held->path))
          lang = lang::effective_lang(held->header("accept-language").value_or(""), lang::lang_setting(*main_db));
        reply(refusal(*held, lang));
      }
    });
  };
}

std::optional<http::Rejection> read_password(const http::Request& req, std::string& password) {
  static const http::Field fields[] = {{"password", http::Kind::String}};
  nlohmann::json body;
  if (auto rej = http::read_json(req, fields, body)) return rej;
  password = body["password"].get<std::string>();
  return std::nullopt;
}

void login(const App& app, http::Request&& req, http::Reply reply) {
  std::string password;
  if (auto rej = read_password(req, password)) {
    reply(rej->response());
    return;
  }
  // app is only a reference, so the closure takes its own copy of the path; the work may run after
  // login has returned.
  rt::blocking([main_db = app.main_db, password = std::move(password), reply] {
    AccessHash h = access_hash(main_db);
    if (h.kind == AccessHash::none) {
      reply(http::ok_json());
      return;
    }
    // A locked hash (unreadable database) matches no input.
    if (h.kind == AccessHash::set && constant_time_equal(password_hash(password), h.hash)) {
      reply(http::ok_json().header("Set-Cookie", login_cookie(h.hash)));
      return;
    }
    // The delay slows down guessing. It runs on a timer, so no thread of the blocking pool is held
    // for the 700 ms.
    rt::after(std::chrono::milliseconds(700), [reply] { reply(http::error_json(401, "Falsches Kennwort")); });
  });
}

void access_password(const App& app, http::Request&& req, http::Reply reply) {
  std::string password;
  if (auto rej = read_password(req, password)) {
    reply(rej->response());
    return;
  }
  if (auto r = local_only(req.peer)) {
    reply(std::move(*r));
    return;
  }
  rt::blocking([main_db = app.main_db, password = std::move(password), reply] {
    if (password_fixed()) {
      reply(http::error_json(
          409, "Das Kennwort ist beim Start festgelegt (BV_PASSWORD) und kann hier nicht geändert werden."));
      return;
    }
    if (options_password()) {
      reply(http::error_json(
          409, "Das Kennwort ist in den Add-on-Optionen festgelegt und kann hier nicht geändert werden."));
      return;
    }
    std::string_view trimmed = trim_password(password);
    if (too_short(trimmed)) {
      reply(http::error_json(400, "Bitte mindestens 6 Zeichen verwenden."));
      return;
    }
    // Blank input removes the password: an empty value is stored under access_pw, and it is not
    // hashed.
    const bool removing = trimmed.empty();
    const std::string value = removing ? std::string() : password_hash(trimmed);
    auto db = store::open(main_db);
    // A failed open and a failed write both end up in stored, so one branch below answers 500. The
    // event is written only after set_meta succeeded.
    Status stored = !db ? Status(db.error()) : store::transaction(*db, [&]() -> Status {
      if (auto s = store::set_meta(*db, "access_pw", value); !s) return s;
      return store::event(*db, "access", removing ? "Zugangskennwort entfernt" : "Zugangskennwort gesetzt");
    });
    if (!stored) {
      spdlog::error("Zugangskennwort nicht gespeichert: {}", stored.error().chain());
      reply(http::error_json(500, "Zugangskennwort konnte nicht gespeichert werden."));
      return;
    }
    if (removing) {
      reply(http::ok_json({{"accessPw", false}}));
    } else {
      // The new hash makes cookies of the old one stale; sending the new cookie along keeps the
      // browser that changed the password logged in.
      reply(http::ok_json({{"accessPw", true}}).header("Set-Cookie", login_cookie(value)));
    }
  });
}

}  // namespace guard
