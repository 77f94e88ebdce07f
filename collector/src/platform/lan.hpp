#pragma once
// The machine's LAN addresses: where other machines of the network reach this collector.
#include <cstdint>
#include <string>
#include <vector>

namespace lan {

// "http://<ipv4>:<port>/" for every IPv4 address of the machine that is neither loopback
// (127.0.0.0/8) nor link-local (169.254.0.0/16); sorted by bytes, without repeats. Empty when
// the interfaces cannot be listed.
std::vector<std::string> lan_urls(uint16_t port);

// The addresses of lan_urls alone, dotted decimal, in the same order.
std::vector<std::string> lan_addresses();

// lan_urls over a given list of IPv4 addresses (network byte order).
std::vector<std::string> urls_of(const std::vector<uint32_t>& ipv4_addresses, uint16_t port);

}  // namespace lan
