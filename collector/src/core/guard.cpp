#include "core/guard.hpp"

#include "base/text.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/flags.hpp"
#include "core/guard_core.hpp"
#include "core/guard_origin.hpp"
#include "http/json_out.hpp"
#include "core/lang.hpp"
#include "core/login_page.hpp"
#include "http/rt.hpp"
#include "store/store.hpp"
#include "core/login_throttle.hpp"

namespace guard {
namespace {

LoginThrottle& login_throttle() {
  static LoginThrottle throttle;
  return throttle;
}

bool api_path(std::string_view path) { return path.size() >= 5 && path.starts_with("/api/"); }

// Lets a request that no login cookie admitted through to the table, unless it comes from another
// site; check_host: the peer was admitted by its address alone, so a foreign DNS name in Host is
// refused too (DNS rebinding).
void pass_uncredentialed(const http::Handler& inner, http::Request&& req, const http::Reply& reply,
                         bool check_host) {
  if (auto r = cross_site_refusal(req, check_host)) {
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
  r.body = login_page(lang, ingress_prefix(req));
  r.header("Content-Type", "text/html; charset=utf-8");
  r.header("Cache-Control", "no-store");
  return r;
}

http::Handler remote_guard(App app, http::Handler inner) {
  auto main_db = std::make_shared<const std::string>(app.main_db);
  auto table = std::make_shared<const http::Handler>(std::move(inner));
  return [main_db, table](http::Request&& req, http::Reply reply) {
    // Through the gate: loopback (by its address), or a free path from anywhere.
    const bool by_gate = gate(req.peer, req.path, flags::LOCK_LOCAL.load()) == Gate::pass;
    if (by_gate && is_loopback(req.peer)) {
      pass_uncredentialed(*table, std::move(req), reply, true);
      return;
    }
    // The password lives in the main database: read it off the io threads.
    auto held = std::make_shared<http::Request>(std::move(req));
    rt::blocking([main_db, table, held, by_gate, reply] {
      AccessHash h = access_hash(*main_db);
      if (h.kind == AccessHash::none) {
        // No password: every peer is admitted by its address.
        rt::post([table, held, reply] { pass_uncredentialed(*table, std::move(*held), reply, true); });
      } else if (has_auth(*held, h)) {
        rt::post([table, held, reply] { (*table)(std::move(*held), reply); });
      } else if (by_gate) {
        // The login call and the icons, under whatever name the browser reached us.
        rt::post([table, held, reply] { pass_uncredentialed(*table, std::move(*held), reply, false); });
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
  // The attempt takes its slot before the password is compared: a throttled peer learns nothing
  // sooner, not even that it guessed right.
  std::string key = attempt_key(req.peer);
  auto slot = login_throttle().take(key, std::chrono::steady_clock::now());
  if (slot.burst_began) spdlog::warn("Viele Anmeldeversuche von {} – weitere Versuche werden verzögert", key);
  // Only the hash waits with the attempt, however long the password was.
  auto check = [main_db = app.main_db, attempt = password_hash(password), key, reply] {
    rt::blocking([main_db, attempt, key, reply] {
      AccessHash h = access_hash(main_db);
      if (h.kind == AccessHash::none) {
        reply(http::ok_json());
        return;
      }
      // A locked hash (unreadable database) matches no input.
      if (h.kind == AccessHash::set && constant_time_equal(attempt, h.hash)) {
        login_throttle().forgive(key);
        reply(http::ok_json().header("Set-Cookie", login_cookie(h.hash)));
        return;
      }
      rt::after(std::chrono::milliseconds(700), [reply] { reply(http::error_json(401, "Falsches Kennwort")); });
    });
  };
  if (slot.wait.count() > 0) {
    rt::after(slot.wait, std::move(check));
  } else {
    check();
  }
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
    std::string_view trimmed = text::trim(password);
    if (too_short(trimmed)) {
      reply(http::error_json(400, "Bitte mindestens 6 Zeichen verwenden."));
      return;
    }
    const bool removing = trimmed.empty();
    const std::string value = removing ? std::string() : password_hash(trimmed);
    auto db = store::open(main_db);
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
      reply(http::ok_json({{"accessPw", true}}).header("Set-Cookie", login_cookie(value)));
    }
  });
}

}  // namespace guard
