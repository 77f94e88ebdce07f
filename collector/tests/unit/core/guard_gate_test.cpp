// The guard's first decision, its refusal answers and the login page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/guard.hpp"
#include "core/guard_test_util.hpp"
#include "core/login_page.hpp"

namespace {
using namespace guard_test;

// The named paths must match exactly, so a trailing slash or an attached query is enough to lose
// the exemption. Pictures are recognised by the ending ".png" in lower case, in any folder; "/png"
// lacks the dot.
TEST(GuardGate, FreePaths) {
  for (const char* p : {"/api/ident", "/api/login", "/touch-icon-180.png", "/favicon.ico", "/manifest.webmanifest",
                        "/x/y.png", "/apple-touch-icon-precomposed.png"})
    EXPECT_TRUE(guard::free_path(p)) << p;
  for (const char* p : {"/", "", "/api/ident/", "/api/identx", "/api/login/", "/api/quit", "/api/status",
                        "/x.PNG", "/png", "/api/login?x"})
    EXPECT_FALSE(guard::free_path(p)) << p;
}

TEST(GuardGate, DecisionTable) {
  using G = guard::Gate;
  struct Case {
    const char* ip;
    const char* path;
    // Takes the free pass away from loopback peers; remote peers have none to lose.
    bool lock_local;
    G gate;
  } cases[] = {
      {"127.0.0.1", "/api/status", false, G::pass},      {"127.0.0.2", "/", false, G::pass},
      {"127.0.0.1", "/api/status", true, G::check_login}, {"127.0.0.1", "/", true, G::check_login},
      {"127.0.0.1", "", true, G::check_login},            {"127.0.0.1", "/api/quit", true, G::pass},
      {"127.0.0.1", "/api/quit/", true, G::check_login},  {"127.0.0.1", "/api/ident", true, G::pass},
      {"127.0.0.1", "/favicon.ico", true, G::pass},       {"::1", "/api/status", false, G::pass},
      {"::1", "/api/status", true, G::check_login},       {"::ffff:127.0.0.1", "/api/status", false, G::check_login},
      {"10.0.0.1", "/api/status", false, G::check_login}, {"10.0.0.1", "/api/quit", false, G::check_login},
      {"10.0.0.1", "/api/login", false, G::pass},         {"169.254.1.1", "/touch-icon-512.png", true, G::pass},
      {"8.8.8.8", "/manifest.webmanifest", false, G::pass}, {"8.8.8.8", "/", false, G::check_login},
  };
  for (const auto& c : cases)
    EXPECT_EQ(guard::gate(peer(c.ip), c.path, c.lock_local), c.gate) << c.ip << " " << c.path << " " << c.lock_local;
}

// Value of the first header with exactly this name. A missing header gives an empty string, so the
// comparisons below fail without a separate check.
std::string header(const http::Response& r, const std::string& name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return {};
}

// Only paths below "/api/" get the JSON answer with 401, where login:true tells a client why.
// "/api" and "/apix" count as pages and get the login form with status 200.
TEST(GuardRefusal, ApiGets401PagesGetTheLoginPage) {
  auto api = guard::refusal(request("GET", "/api/status"), "de");
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.body, R"({"error":"Anmeldung nötig","login":true})");
  EXPECT_EQ(header(api, "Content-Type"), "application/json");
  for (const char* path : {"/", "/api", "/apix", "/p"}) {
    auto page = guard::refusal(request("GET", path), "de");
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(page.body.find("<html lang=\"de\">"), std::string::npos) << path;
  }
  // The prefix comes from a valid x-ingress-path only.
  auto prefixed = guard::refusal(request("GET", "/", {{"X-Ingress-Path", "/api/hassio_ingress/t-1"}}), "en");
  // The quotes belong to the search: the prefix must end up inside the string literal that the
  // page's script uses as login address.
  EXPECT_NE(prefixed.body.find("\"/api/hassio_ingress/t-1/api/login\""), std::string::npos);
  auto refused = guard::refusal(request("GET", "/", {{"X-Ingress-Path", "/x\"><script>"}}), "en");
  // Had the header value been pasted in, the page would contain "script>/api/login". The next
  // check shows that the value is dropped as a whole and the address starts at the root again.
  EXPECT_EQ(refused.body.find("script>/"), std::string::npos);
  EXPECT_NE(refused.body.find("\"/api/login\""), std::string::npos);
}

// Codes are matched exactly, so "auto" and "DE" both lead to the English page, and its lang
// attribute then says "en" and not the code asked for.
TEST(LoginPage, SixLanguagesAndEnglishFallback) {
  struct Case {
    const char* code;
    const char* shown;
    const char* title;
    const char* text;
    const char* button;
  } cases[] = {
      {"de", "de", "Anmeldung", "Dieser Busvane Collector ist mit einem Kennwort geschützt.", "Anmelden"},
      {"en", "en", "Sign in", "This Busvane Collector is protected by a password.", "Sign in"},
      {"nl", "nl", "Aanmelden", "Deze Busvane Collector is beveiligd met een wachtwoord.", "Aanmelden"},
      {"fr", "fr", "Connexion", "Ce Collector Busvane est protégé par un mot de passe.", "Se connecter"},
      {"it", "it", "Accesso", "Questo Collector Busvane è protetto da una password.", "Accedi"},
      {"es", "es", "Iniciar sesión", "Este Collector de Busvane está protegido con una contraseña.", "Iniciar sesión"},
      {"auto", "en", "Sign in", "This Busvane Collector is protected by a password.", "Sign in"},
      {"DE", "en", "Sign in", "This Busvane Collector is protected by a password.", "Sign in"},
  };
  for (const auto& c : cases) {
    const std::string page = guard::login_page(c.code, "");
    // The fragments are searched together with their tags, so a text counts only in its proper
    // place. The title is needed three times: as page title, as heading and as aria-label.
    auto has = [&](const std::string& s) { return page.find(s) != std::string::npos; };
    EXPECT_TRUE(has(std::string("<html lang=\"") + c.shown + "\">")) << c.code;
    EXPECT_TRUE(has(std::string("<title>Busvane · ") + c.title + "</title>")) << c.code;
    EXPECT_TRUE(has(std::string("<h1>") + c.title + "</h1>")) << c.code;
    EXPECT_TRUE(has(std::string("<p>") + c.text + "</p>")) << c.code;
    EXPECT_TRUE(has(std::string(">") + c.button + "</button>")) << c.code;
    EXPECT_TRUE(has(std::string("aria-label=\"") + c.title + "\"")) << c.code;
    // Double braces left in the page would be a placeholder that was never filled in.
    EXPECT_FALSE(has("{{")) << c.code;
  }
}

// The prefix has to stand before each address the page uses, that is both icons, the image and the
// login request. Behind a proxy path, one without it would miss the Collector.
TEST(LoginPage, StructureAndPrefix) {
  const std::string page = guard::login_page("en", "/ingress/abc");
  // Literal fragments, found in any order. Changing the order of attributes or the spacing in the
  // page breaks these checks even if a browser would show the same.
  for (const char* part :
       {"<meta charset=\"utf-8\">", "content=\"width=device-width, initial-scale=1\"",
        "<link rel=\"apple-touch-icon\" href=\"/ingress/abc/touch-icon-180.png\">",
        "<link rel=\"icon\" href=\"/ingress/abc/touch-icon-180.png\">", "<img src=\"/ingress/abc/touch-icon-180.png\"",
        "<form id=\"f\">", "id=\"pw\" type=\"password\" autocomplete=\"current-password\" autofocus",
        "<div id=\"e\"", "fetch(\"/ingress/abc/api/login\"", "\"content-type\": \"application/json\"",
        "<b>Busvane</b>", "TAMAREK", "#f3f4f7", "#090b10", "prefers-color-scheme: dark"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  // With an empty prefix the addresses begin at the root with a single slash.
  const std::string bare = guard::login_page("en", "");
  EXPECT_NE(bare.find("fetch(\"/api/login\""), std::string::npos);
  EXPECT_NE(bare.find("href=\"/touch-icon-180.png\""), std::string::npos);
}

}  // namespace
