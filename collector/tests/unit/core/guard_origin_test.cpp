// The cross-site refusal applied to requests admitted without a login cookie.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "core/guard_origin.hpp"
#include "core/guard_test_util.hpp"

namespace {
using namespace guard_test;
using H = std::initializer_list<std::pair<std::string, std::string>>;

struct Case {
  const char* what;
  const char* method;
  std::vector<std::pair<std::string, std::string>> headers;
  bool loopback;
  bool refused;
};

std::vector<Case> cases() {
  const std::string ws_key = "dGhlIHNhbXBsZSBub25jZQ==";
  return {
      // Origin on state-changing methods.
      {"same origin", "POST", {{"Host", "127.0.0.1:8780"}, {"Origin", "http://127.0.0.1:8780"}}, true, false},
      {"same origin, other scheme", "POST", {{"Host", "127.0.0.1:8780"}, {"Origin", "https://127.0.0.1:8780"}}, true, false},
      {"same origin, case differs", "PUT", {{"Host", "LocalHost:8780"}, {"Origin", "http://localhost:8780"}}, true, false},
      {"no Origin", "POST", {{"Host", "127.0.0.1:8780"}}, true, false},
      {"foreign host", "POST", {{"Host", "127.0.0.1:8780"}, {"Origin", "http://evil.example"}}, true, true},
      {"foreign port", "DELETE", {{"Host", "127.0.0.1:8780"}, {"Origin", "http://127.0.0.1:3000"}}, true, true},
      {"port missing", "POST", {{"Host", "127.0.0.1:8780"}, {"Origin", "http://127.0.0.1"}}, true, true},
      {"null", "PATCH", {{"Host", "127.0.0.1:8780"}, {"Origin", "null"}}, true, true},
      {"garbage", "POST", {{"Host", "127.0.0.1:8780"}, {"Origin", "127.0.0.1:8780"}}, true, true},
      {"no Host", "POST", {{"Origin", "http://127.0.0.1:8780"}}, true, true},
      {"second Origin foreign", "POST",
       {{"Host", "127.0.0.1:8780"}, {"Origin", "http://127.0.0.1:8780"}, {"Origin", "http://evil.example"}}, true, true},
      {"LAN peer, foreign", "POST", {{"Host", "192.168.1.5:8780"}, {"Origin", "http://evil.example"}}, false, true},
      {"LAN peer, own name", "POST", {{"Host", "busvane.local:8780"}, {"Origin", "http://busvane.local:8780"}}, false, false},
      {"GET with foreign Origin", "GET", {{"Host", "127.0.0.1:8780"}, {"Origin", "http://evil.example"}}, true, false},
      {"HEAD with foreign Origin", "HEAD", {{"Host", "127.0.0.1:8780"}, {"Origin", "null"}}, true, false},
      // The WebSocket upgrade counts like a state-changing method.
      {"upgrade, foreign", "GET",
       {{"Host", "127.0.0.1:8780"}, {"Origin", "http://evil.example"}, {"Connection", "Upgrade"},
        {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", ws_key}, {"Sec-WebSocket-Version", "13"}}, true, true},
      {"upgrade token in a list", "GET",
       {{"Host", "127.0.0.1:8780"}, {"Origin", "null"}, {"upgrade", "foo, WebSocket"}}, true, true},
      {"upgrade, same origin", "GET",
       {{"Host", "127.0.0.1:8780"}, {"Origin", "http://127.0.0.1:8780"}, {"Upgrade", "websocket"}}, true, false},
      // Host names from loopback (DNS rebinding).
      {"loopback, foreign name", "GET", {{"Host", "evil.example:8780"}}, true, true},
      {"loopback, foreign name without port", "GET", {{"Host", "attacker.test"}}, true, true},
      {"loopback, localhost", "GET", {{"Host", "localhost:8780"}}, true, false},
      {"loopback, localhost.", "GET", {{"Host", "LOCALHOST.:8780"}}, true, false},
      {"loopback, sub.localhost", "GET", {{"Host", "x.localhost:8780"}}, true, true},
      {"loopback, IPv4 literal", "GET", {{"Host", "10.1.2.3:8780"}}, true, false},
      {"loopback, IPv6 literal", "GET", {{"Host", "[::1]:8780"}}, true, false},
      {"loopback, no Host", "GET", {}, true, false},
      {"LAN peer, foreign name", "GET", {{"Host", "evil.example:8780"}}, false, false},
      {"foreign name, same origin POST", "POST", {{"Host", "evil.example:8780"}, {"Origin", "http://evil.example:8780"}}, true, true},
      // An ingress proxy in front skips both tests; an invalid prefix does not count.
      {"ingress, foreign origin", "POST",
       {{"Host", "127.0.0.1:8780"}, {"Origin", "http://ha.example"}, {"X-Ingress-Path", "/api/hassio_ingress/ab-C_9"}}, true, false},
      {"ingress, foreign name", "GET", {{"Host", "ha.example"}, {"x-ingress-path", "/x"}}, true, false},
      {"ingress invalid", "POST",
       {{"Host", "127.0.0.1:8780"}, {"Origin", "http://ha.example"}, {"X-Ingress-Path", "/a b"}}, true, true},
      {"ingress not slash-led", "GET", {{"Host", "ha.example"}, {"x-ingress-path", "x"}}, true, true},
  };
}

TEST(GuardOrigin, DecisionTable) {
  for (const auto& c : cases()) {
    http::Request r = request(c.method, "/api/x", {}, c.loopback ? "127.0.0.1" : "192.168.1.9");
    for (const auto& [k, v] : c.headers) r.headers.push_back({k, v});
    auto refusal = guard::cross_site_refusal(r, c.loopback);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.what;
    if (refusal) {
      EXPECT_EQ(refusal->status, 403) << c.what;
      EXPECT_EQ(refusal->body, R"({"error":"nicht erlaubt"})") << c.what;
    }
  }
}

TEST(GuardOrigin, OwnHostNamePasses) {
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  std::string name = buf;
  if (name.empty() || name == "localhost") GTEST_SKIP() << "host name gives nothing to test";
  auto r = request("GET", "/", {{"Host", name + ":8780"}});
  EXPECT_FALSE(guard::cross_site_refusal(r, true)) << name;
  auto other = request("GET", "/", {{"Host", "not-" + name + ":8780"}});
  EXPECT_TRUE(guard::cross_site_refusal(other, true)) << name;
}

TEST(GuardOrigin, IngressPrefixAcceptance) {
  struct Case {
    std::optional<std::string> value;
    const char* prefix;
  } cases[] = {
      {std::nullopt, ""}, {"", ""}, {"/", "/"}, {"/api/hassio_ingress/Ab-9_z", "/api/hassio_ingress/Ab-9_z"},
      {"x/y", ""}, {"/a\"b", ""}, {"/a b", ""}, {"/a<b", ""}, {"/a.b", ""}, {"/ä", ""}, {"/a%20", ""},
  };
  for (const auto& c : cases) {
    http::Request r;
    if (c.value) r.headers.push_back({"X-Ingress-Path", *c.value});
    EXPECT_EQ(guard::ingress_prefix(r), c.prefix) << c.value.value_or("(none)");
  }
}

}  // namespace
