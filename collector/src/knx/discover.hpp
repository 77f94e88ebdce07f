#pragma once
// Interface discovery: which networks and hosts a search asks, the search/description exchange
// with KNXnet/IP interfaces and routers, and the small address texts it shares with the Modbus scan.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/nets.hpp"
#include "base/text.hpp"
#include "knxip/knxip.hpp"

namespace discover {

using Ipv4 = nets::Ipv4;
using Prefix = nets::Prefix;

using text::ipv4_text;
using text::parse_ipv4;

using nets::ipv4_list;
using nets::prefix_octets;
using nets::prefix_text;

// The networks searched whatever else is known, in this order.
const std::vector<Prefix>& builtin_prefixes();

// What one search asks: the hosts, in order (the named ones first, then .1 to .254 of every
// prefix), and the prefixes for the answer.
struct Plan {
  std::vector<Ipv4> targets;
  std::vector<Prefix> prefixes;
};

// Builds the plan from the query's `host` and `nets` texts, the machine's interface addresses
// (in the order the system lists them) and the host of the plant's stored interface settings.
// Loopback and link-local networks are never searched; a network is listed once.
Plan plan(std::string_view host_param, std::string_view nets_param, const std::vector<Ipv4>& interfaces,
          std::optional<std::string_view> stored_host);

// The IPv4 addresses of the machine's network interfaces, in the order the system lists them;
// empty when they cannot be read.
std::vector<Ipv4> interface_ipv4s();

// The device a received datagram describes: a DESCRIPTION_RESPONSE (for the sender's address,
// port 3671) or a SEARCH_RESPONSE (for its HPAI, or the sender when that names 0.0.0.0).
std::optional<knxip::DeviceInfo> device_from(knxip::ByteView datagram, const knxip::Endpoint& sender);

// Collects answers: the first answer of a host wins; the list comes out sorted by host text.
struct Found {
  std::vector<knxip::DeviceInfo> devices;
  uint64_t sent = 0;
  uint64_t refused = 0;  // sends the system refused (no permission, no route to the host)

  void add(knxip::DeviceInfo d);
  // {"blocked", "devices", "networks"}.
  nlohmann::json answer(const std::vector<Prefix>& prefixes) const;
};

// A send error that means the system does not let the program reach the network.
bool is_refusal(int errno_value);

struct Timings {
  std::chrono::milliseconds window{2500};  // answers are read until this long after the last request
  std::chrono::milliseconds pause{15};     // pause after every `burst` description requests
  unsigned burst = 64;
};

// Runs the exchange on the runtime: one SEARCH_REQUEST to the multicast group, a
// DESCRIPTION_REQUEST to every target, then the answers until the window closes. `done`
// receives the search answer (once, on an io thread).
void search(Plan plan, std::function<void(nlohmann::json)> done, Timings timings = {});

}  // namespace discover
