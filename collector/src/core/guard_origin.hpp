#pragma once
// Cross-site protection for requests that the guard lets through without a login cookie: a page
// of another site must not change anything here, and a DNS name that an attacker points at
// 127.0.0.1 must not reach the loopback-trusted API.
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace guard {

// The x-ingress-path value when it begins with "/" and holds only ASCII letters, digits, "/",
// "_" and "-"; otherwise "" (also when the header is missing).
std::string ingress_prefix(const http::Request& req);

// The refusal (403 {"error": "nicht erlaubt"}) of a request admitted without a login cookie, or
// nothing when it may pass:
//  - an Origin header naming another host and port than Host (scheme ignored, "null" foreign)
//    on any method but GET/HEAD, and on a WebSocket upgrade;
//  - from a loopback peer, a Host that is a DNS name other than localhost or this machine's
//    own host name (IP literals always pass).
// A request carrying a valid x-ingress-path (an ingress proxy in front) skips both tests.
std::optional<http::Response> cross_site_refusal(const http::Request& req, bool loopback_peer);

// The host part of a Host value ("name:port", "[v6]:port"), lower-cased, without a final ".".
std::string host_name_of(std::string_view host_header);

}  // namespace guard
