#pragma once
// Cross-site protection for requests that the guard lets through without a login cookie: a page
// of another site must not change anything here, and a DNS name that an attacker points at this
// machine (DNS rebinding) must not reach the API that trusts the peer's address.
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace guard {

// The x-ingress-path value when it begins with "/" and holds only ASCII letters, digits, "/",
// "_" and "-"; otherwise "" (also when the header is missing).
std::string ingress_prefix(const http::Request& req);

// The peer is the ingress proxy in front of the collector: BV_INGRESS_PROXY (an IPv4 address),
// by default Home Assistant's 172.30.32.2; an IPv4-mapped IPv6 peer counts as its IPv4 address.
bool is_ingress_proxy(const http::Peer& peer);

// The refusal (403 {"error": "nicht erlaubt"}) of a request admitted without a login cookie, or
// nothing when it may pass:
//  - an Origin header naming another host and port than Host (scheme ignored, "null" foreign)
//    on any method but GET/HEAD, and on a WebSocket upgrade;
//  - with check_host (the peer was admitted by its address alone), a Host that is not
//    `reachable_without_login` on any method and on the upgrade.
// A valid x-ingress-path skips both tests, but only from the ingress proxy's address.
std::optional<http::Response> cross_site_refusal(const http::Request& req, bool check_host);

// Whether a Host value may reach the collector without a login: no Host at all, an IP literal
// ("10.0.0.5", "[::1]", with or without port), "localhost", this machine's own host name
// (`own_name`), a single label without dots, or a name under .local, .lan, .home.arpa,
// .internal or .localdomain. Any other DNS name could be one an attacker points at us.
bool reachable_without_login(std::string_view host_header, std::string_view own_name);
// This machine's host name, lower-cased ("" when it cannot be read).
std::string own_host_name();

// The host part of a Host value ("name:port", "[v6]:port"), lower-cased, without a final ".".
std::string host_name_of(std::string_view host_header);

}  // namespace guard
