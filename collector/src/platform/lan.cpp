/*
 * Turns the interface addresses into URLs for other machines. lan_urls feeds the system's list to
 * urls_of, which filters, formats and sorts; lan_addresses cuts the bare addresses back out of
 * those URLs, so both share one filter and order.
 */
#include "platform/lan.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/ifaces.hpp"

namespace lan {

std::vector<std::string> urls_of(const std::vector<uint32_t>& ipv4_addresses, uint16_t port) {
  std::vector<std::string> out;
  for (uint32_t net : ipv4_addresses) {
    uint32_t a = ntohl(net);
    if ((a >> 24) == 127 || (a >> 16) == 0xA9FE) continue;  // loopback, 169.254/16
    out.push_back("http://" + std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
                  std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff) + ":" +
                  std::to_string(port) + "/");
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> lan_urls(uint16_t port) {
  std::vector<uint32_t> v4;
  for (const auto& a : platform::interface_ipv4s()) {
    uint32_t net = 0;
    std::memcpy(&net, a.data(), 4);  // the bytes in network order, as urls_of takes them
    v4.push_back(net);
  }
  return urls_of(v4, port);
}

std::vector<std::string> lan_addresses() {
  std::vector<std::string> out;
  // Port 0 gives every URL the same ending ":0/", which can be cut by length.
  for (auto& u : lan_urls(0)) {
    std::string_view s = u;
    s.remove_prefix(std::string_view("http://").size());
    s.remove_suffix(std::string_view(":0/").size());
    out.emplace_back(s);
  }
  return out;
}

}  // namespace lan
