#pragma once
// The IPv4 addresses of the machine's network interfaces.
#include <vector>

#include "base/text.hpp"

namespace platform {

// In the order the system lists them (getifaddrs); empty when they cannot be read.
std::vector<text::Ipv4> interface_ipv4s();

}  // namespace platform
