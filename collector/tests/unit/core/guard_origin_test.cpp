// The cross-site refusal applied to requests admitted without a login cookie, and which Host
// names reach the collector without a login.
#include <gtest/gtest.h>

#include "core/guard_origin.hpp"
#include "core/guard_test_util.hpp"

namespace {
using namespace guard_test;

// The peers of the table are address text, because guard_test::peer parses them with inet_pton; a
// host name here would fail the expectation inside that helper.
const char* const kLoopback = "127.0.0.1";
const char* const kLan = "192.168.1.9";
// This address counts as the ingress proxy while BV_INGRESS_PROXY is unset. The mapped-address and
// neighbour rows below spell it out again, so a changed default has to be changed there too.
const char* const kIngress = "172.30.32.2";

// One request with the verdict expected for it. The headers are a list of pairs, not a map, so
// that a row can send the same name twice, as the row with two Origin headers does.
struct Case {
  const char* what;
  const char* method;
  std::vector<std::pair<std::string, std::string>> headers;
  const char* peer;
  // Turns on the check of the Host name on top of the Origin check. A POST whose Origin matches
  // its Host evil.example:8780 is refused with true, while busvane.example.com with its own origin
  // passes with false.
  bool check_host;  // admitted by address alone
  bool refused;
};

// In each row the last two booleans are check_host and then refused; they are easy to swap, since
// both orders compile.
std::vector<Case> cases() {
  // Needed by just one row, which sends a complete handshake. The other two upgrade rows leave out
  // the key and the Connection header, so the Upgrade header alone has to be enough for a GET to
  // have its Origin checked.
  const std::string ws_key = "dGhlIHNhbXBsZSBub25jZQ==";
  return {
      // Origin on state-changing methods.
      {"same origin", "POST", {{"Host", "127.0.0.1:8780"}, {"Origin", "http://127.0.0.1:8780"}}, kLoopback, true, false},
      {"same origin, other scheme", "POST", {{"Host", "127.0.0.1:8780"}, {"Origin", "https://127.0.0.1:8780"}}, kLoopback, true, false},
      {"same origin, case differs", "PUT", {{"Host", "LocalHost:8780"}, {"Origin", "http://localhost:8780"}}, kLoopback, true, false},
      {"no Origin", "POST", {{"Host", "127.0.0.1:8780"}}, kLoopback, true, false},
      {"foreign host", "POST", {{"Host", "127.0.0.1:8780"}, {"Origin", "http://evil.example"}}, kLoopback, true, true},
      {"foreign port", "DELETE", {{"Host", "127.0.0.1:8780"}, {"Origin", "http://127.0.0.1:3000"}}, kLoopback, true, true},
      {"port missing", "POST", {{"Host", "127.0.0.1:8780"}, {"Origin", "http://127.0.0.1"}}, kLoopback, true, true},
      {"null", "PATCH", {{"Host", "127.0.0.1:8780"}, {"Origin", "null"}}, kLoopback, true, true},
      {"garbage", "POST", {{"Host", "127.0.0.1:8780"}, {"Origin", "127.0.0.1:8780"}}, kLoopback, true, true},
      {"no Host", "POST", {{"Origin", "http://127.0.0.1:8780"}}, kLoopback, true, true},
      {"second Origin foreign", "POST",
       {{"Host", "127.0.0.1:8780"}, {"Origin", "http://127.0.0.1:8780"}, {"Origin", "http://evil.example"}}, kLoopback, true, true},
      {"LAN peer, foreign", "POST", {{"Host", "192.168.1.5:8780"}, {"Origin", "http://evil.example"}}, kLan, true, true},
      {"LAN peer, local name", "POST", {{"Host", "busvane.local:8780"}, {"Origin", "http://busvane.local:8780"}}, kLan, true, false},
      {"GET with foreign Origin", "GET", {{"Host", "127.0.0.1:8780"}, {"Origin", "http://evil.example"}}, kLoopback, true, false},
      {"HEAD with foreign Origin", "HEAD", {{"Host", "127.0.0.1:8780"}, {"Origin", "null"}}, kLoopback, true, false},
      // The WebSocket upgrade counts like a state-changing method.
      {"upgrade, foreign", "GET",
       {{"Host", "127.0.0.1:8780"}, {"Origin", "http://evil.example"}, {"Connection", "Upgrade"},
        {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", ws_key}, {"Sec-WebSocket-Version", "13"}}, kLoopback, true, true},
      {"upgrade token in a list", "GET",
       {{"Host", "127.0.0.1:8780"}, {"Origin", "null"}, {"upgrade", "foo, WebSocket"}}, kLoopback, true, true},
      {"upgrade, same origin", "GET",
       {{"Host", "127.0.0.1:8780"}, {"Origin", "http://127.0.0.1:8780"}, {"Upgrade", "websocket"}}, kLoopback, true, false},
      // DNS names in Host (rebinding), for peers admitted by address: loopback and LAN alike.
      {"loopback, foreign name", "GET", {{"Host", "evil.example:8780"}}, kLoopback, true, true},
      {"loopback, localhost", "GET", {{"Host", "localhost:8780"}}, kLoopback, true, false},
      {"loopback, IPv6 literal", "GET", {{"Host", "[::1]:8780"}}, kLoopback, true, false},
      {"loopback, no Host", "GET", {}, kLoopback, true, false},
      {"LAN, foreign name", "GET", {{"Host", "evil.example:8780"}}, kLan, true, true},
      {"LAN, foreign name, HEAD", "HEAD", {{"Host", "evil.example"}}, kLan, true, true},
      {"LAN, foreign name, same origin POST", "POST",
       {{"Host", "evil.example:8780"}, {"Origin", "http://evil.example:8780"}}, kLan, true, true},
      {"LAN, foreign name, upgrade", "GET",
       {{"Host", "evil.example:8780"}, {"Origin", "http://evil.example:8780"}, {"Upgrade", "websocket"}}, kLan, true, true},
      {"LAN, IPv4 literal", "GET", {{"Host", "192.168.1.5:8780"}}, kLan, true, false},
      // Not admitted by address (a free path under a password): any name, Origin still checked.
      {"free path, foreign name", "POST", {{"Host", "busvane.example.com"}}, kLan, false, false},
      {"free path, foreign name, own origin", "POST",
       {{"Host", "busvane.example.com"}, {"Origin", "https://busvane.example.com"}}, kLan, false, false},
      {"free path, foreign origin", "POST", {{"Host", "busvane.example.com"}, {"Origin", "null"}}, kLan, false, true},
      // x-ingress-path counts only from the ingress proxy's address.
      {"ingress proxy, foreign origin", "POST",
       {{"Host", "127.0.0.1:8780"}, {"Origin", "http://ha.example"}, {"X-Ingress-Path", "/api/hassio_ingress/ab-C_9"}},
       kIngress, true, false},
      {"ingress proxy, foreign name", "GET", {{"Host", "ha.example"}, {"x-ingress-path", "/x"}}, kIngress, true, false},
      {"ingress proxy, mapped address", "GET", {{"Host", "ha.example"}, {"x-ingress-path", "/x"}}, "::ffff:172.30.32.2",
       true, false},
      {"ingress proxy, invalid prefix", "POST",
       {{"Host", "127.0.0.1:8780"}, {"Origin", "http://ha.example"}, {"X-Ingress-Path", "/a b"}}, kIngress, true, true},
      {"ingress proxy, not slash-led", "GET", {{"Host", "ha.example"}, {"x-ingress-path", "x"}}, kIngress, true, true},
      {"ingress proxy without the header", "GET", {{"Host", "ha.example"}}, kIngress, true, true},
      {"header from loopback, foreign name", "GET", {{"Host", "evil.example"}, {"x-ingress-path", "/x"}}, kLoopback, true,
       true},
      {"header from loopback, foreign origin", "POST",
       {{"Host", "127.0.0.1:8780"}, {"Origin", "http://evil.example"}, {"x-ingress-path", "/x"}}, kLoopback, true, true},
      {"header from LAN, foreign name", "POST",
       {{"Host", "evil.example"}, {"Origin", "http://evil.example"}, {"x-ingress-path", "/x"}}, kLan, true, true},
      {"header from a neighbour of the proxy", "GET", {{"Host", "ha.example"}, {"x-ingress-path", "/x"}}, "172.30.32.3",
       true, true},
  };
}

// An empty result of cross_site_refusal lets the request pass; otherwise it holds the finished
// answer to send. All rows use the same path, so a verdict can come only from method, headers,
// peer and check_host.
TEST(GuardOrigin, DecisionTable) {
  // Removes the variable for the whole loop, so the default proxy address applies even when the
  // environment running the tests sets another one.
  ScopedEnv default_proxy("BV_INGRESS_PROXY", std::nullopt);
  for (const auto& c : cases()) {
    http::Request r = request(c.method, "/api/x", {}, c.peer);
    // The request helper takes an initializer_list, which can't be made from a vector, so the
    // headers are appended here in the order of the row.
    for (const auto& [k, v] : c.headers) r.headers.push_back({k, v});
    auto refusal = guard::cross_site_refusal(r, c.check_host);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.what;
    // EXPECT_EQ does not end the test on a mismatch, so the optional has to be tested before it is
    // read: a row that should be refused but passes has no answer to look at.
    if (refusal) {
      EXPECT_EQ(refusal->status, 403) << c.what;
      EXPECT_EQ(refusal->body, R"({"error":"nicht erlaubt"})") << c.what;
    }
  }
}

TEST(GuardOrigin, IngressProxyAddressIsASetting) {
  ScopedEnv proxy("BV_INGRESS_PROXY", "10.0.0.7");
  struct Case {
    const char* peer;
    bool proxy;
  } cases[] = {{"10.0.0.7", true}, {"::ffff:10.0.0.7", true}, {"172.30.32.2", false}, {"127.0.0.1", false},
               {"::a00:7", false}};
  for (const auto& c : cases) EXPECT_EQ(guard::is_ingress_proxy(peer(c.peer)), c.proxy) << c.peer;
  ScopedEnv broken("BV_INGRESS_PROXY", "not an address");
  // An unreadable setting must not bring the default address back. The result also depends on the
  // variable being read again after the earlier calls, not kept from them.
  EXPECT_FALSE(guard::is_ingress_proxy(peer("172.30.32.2")));
}

// A name without a dot passes, since public DNS names have at least two labels; that is why
// evillan is reachable and evil-lan.com is not. Local suffixes count only as whole last labels, so
// evil.local.com fails. Short number forms such as 127.1 fail too, although some resolvers read
// them as 127.0.0.1.
TEST(GuardOrigin, HostNamesReachableWithoutLogin) {
  struct Case {
    const char* host;
    bool reachable;
  } cases[] = {
      // Addresses and no name at all.
      {"", true}, {"127.0.0.1", true}, {"127.0.0.1:8780", true}, {"10.1.2.3:8780", true}, {"[::1]:8780", true},
      {"[fe80::1]", true}, {"[::ffff:192.168.1.5]:80", true},
      // Names that only this machine or the local network resolve.
      {"localhost", true}, {"LOCALHOST.:8780", true}, {"busvane-box:8780", true}, {"Busvane-Box.", true},
      {"nas", true}, {"nas:8780", true}, {"busvane.local:8780", true}, {"ha.lan", true}, {"box.home.arpa", true},
      {"a.b.internal", true}, {"pc.localdomain:8780", true}, {"x.LOCAL", true},
      // DNS names an attacker may point at us.
      {"evil.example", false}, {"evil.example:8780", false}, {"x.localhost:8780", false}, {"local.evil.com", false},
      {"evil.local.com", false}, {"evillan", true}, {"evil-lan.com", false}, {"home.arpa.evil", false},
      {"busvane-box.evil.example", false}, {"127.0.0.1.nip.io", false}, {"1.2.3", false}, {"127.1", false},
      // Not a host name at all.
      {"[::1", false}, {"[evil.example]", false}, {"a..local", false}, {".local", false}, {"ev il.local", false},
      {"evil.example@127.0.0.1", false}, {"::1", false}, {"ä.local", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(guard::reachable_without_login(c.host, "busvane-box"), c.reachable) << '"' << c.host << '"';
  // A machine whose own name is a full DNS name is reached by it too.
  EXPECT_TRUE(guard::reachable_without_login("box.example.com:8780", "box.example.com"));
  // With the machine's own name unknown, the empty string must not match, and the full DNS name is
  // refused like any other.
  EXPECT_FALSE(guard::reachable_without_login("box.example.com", ""));
}

// A value with one character outside the accepted set is dropped whole, not cut at that character:
// /a.b gives the empty prefix, not /a. The request gets no peer here, because the function judges
// the header's text; whether the sender is the proxy is decided by is_ingress_proxy.
TEST(GuardOrigin, IngressPrefixAcceptance) {
  struct Case {
    // No value means that the header is not sent, as opposed to sent empty; both lead to the empty
    // prefix.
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
