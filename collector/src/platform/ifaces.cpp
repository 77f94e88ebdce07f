/*
 * Walks the getifaddrs list and copies out the IPv4 addresses, loopback included.
 */
#include "platform/ifaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace platform {

std::vector<text::Ipv4> interface_ipv4s() {
  std::vector<text::Ipv4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Interfaces without an address have a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    text::Ipv4 a;
    // Copied unswapped, so a[0] is the first octet.
    std::memcpy(a.data(), &sin->sin_addr.s_addr, 4);
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace platform
