#pragma once
// The network scan: which hosts and ports to probe, the probe, and the identification of the
// Modbus devices behind the open ports.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/nets.hpp"
#include "modbus/modbus.hpp"

namespace modbus {

struct ModbusScanQ {
  std::optional<std::string> hosts, nets, ports, only;
};

// What one scan probes.
struct ScanPlan {
  std::vector<nets::Ipv4> hosts;      // explicit hosts first, then .1 to .254 of every prefix, each once
  std::vector<nets::Prefix> prefixes;  // interface networks first, then those of `nets`
  std::vector<uint16_t> ports;
};

constexpr size_t kMaxPrefixes = 16;
constexpr size_t kMaxPorts = 8;
constexpr uint16_t kDefaultPorts[3] = {502, 1502, 6607};

// Only loopback and the private ranges 10/8, 172.16/12 and 192.168/16 are probed.
bool scannable(const nets::Ipv4& a);

// The plan of a query, given the machine's interface addresses in the order the system lists them.
ScanPlan scan_plan(const ModbusScanQ& q, const std::vector<nets::Ipv4>& interfaces);

// Ports of a comma-separated text: parts 1..65535 (one leading "+" allowed), in order; the
// default ports when none is left.
std::vector<uint16_t> scan_ports(std::string_view text);

// Runs a scan (one at a time per process; a second waits) and hands over
// {"devices": [...], "networks": [...]} once, on an io thread.
// Waits come from `t` (probe, identification reads, budget).
void scan(ModbusScanQ q, std::function<void(nlohmann::json)> done, const Timings& t = timings());

}  // namespace modbus
