// Which hosts, networks and ports a scan probes.
#include <gtest/gtest.h>

#include "modbus/scan.hpp"

using namespace modbus;

namespace {

// Checks the pure planning step of a scan: query texts and interface addresses go in, and an
// ordered list of prefixes, hosts and ports comes out, with no network access. The tests pin the
// filters, the order, the removal of duplicates and the upper limits. Addresses are turned into
// text before comparing, so a failure prints readable values.
std::vector<std::string> texts(const std::vector<nets::Ipv4>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(text::ipv4_text(a));
  return out;
}

}  // namespace

TEST(ModbusScanPlan, Networks) {
  const std::vector<nets::Ipv4> ifaces = {{127, 0, 0, 1}, {192, 168, 1, 20}, {169, 254, 7, 1}, {85, 1, 2, 3},
                                          {10, 66, 0, 1}, {192, 168, 1, 21}};
  struct Case {
    ModbusScanQ q;
    std::vector<std::string> networks;
  } cases[] = {
      {{}, {"192.168.1.x", "10.66.0.x"}},  // own networks, public and loopback ones skipped, once each
      {{std::nullopt, "10.1.2.0/24, 172.20.5 ,8.8.8.8,172.32.0,127.0.0,169.254.1,1.2,192.168.1.9", std::nullopt,
        std::nullopt},
       {"192.168.1.x", "10.66.0.x", "10.1.2.x", "172.20.5.x"}},
      {{std::nullopt, "10.9.9", std::nullopt, "1"}, {"10.9.9.x"}},
      {{std::nullopt, std::nullopt, std::nullopt, "yes"}, {"192.168.1.x", "10.66.0.x"}},  // only "1" counts
  };
  for (const auto& c : cases) EXPECT_EQ(nets::prefix_text(scan_plan(c.q, ifaces).prefixes), c.networks);

  std::string many;
  // Twenty distinct prefixes exceed the limit, and the trailing comma adds an empty entry. Each
  // kept prefix gives the 254 hosts .1 to .254.
  for (int i = 0; i < 20; ++i) many += "10.0." + std::to_string(i) + ",";
  const auto p = scan_plan({std::nullopt, many, std::nullopt, "1"}, {});
  EXPECT_EQ(p.prefixes.size(), kMaxPrefixes);
  EXPECT_EQ(p.hosts.size(), kMaxPrefixes * 254);
}

TEST(ModbusScanPlan, HostsInOrderEachPrefixHostOnce) {
  const auto p = scan_plan({"10.5.5.9, 10.5.5.9,8.8.4.4,127.0.0.1,x", "10.5.5", std::nullopt, "1"}, {});
  ASSERT_EQ(p.hosts.size(), 3u + 253u);
  EXPECT_EQ(texts({p.hosts.begin(), p.hosts.begin() + 5}),
            (std::vector<std::string>{"10.5.5.9", "10.5.5.9", "127.0.0.1", "10.5.5.1", "10.5.5.2"}));
  EXPECT_EQ(text::ipv4_text(p.hosts.back()), "10.5.5.254");
  EXPECT_TRUE(scan_plan({std::nullopt, std::nullopt, std::nullopt, "1"}, {{10, 0, 0, 1}}).hosts.empty());
}

TEST(ModbusScanPlan, Ports) {
  // Unusable entries are skipped, and the defaults apply only when no port is left. Typed order is
  // kept, a leading plus is accepted, and the list stops after eight.
  struct Case {
    const char* text;
    std::vector<uint16_t> want;
  } cases[] = {
      {"", {502, 1502, 6607}},
      {"0,x,,70000", {502, 1502, 6607}},
      {" 1502 ,+502,65535", {1502, 502, 65535}},
      {"1,2,3,4,5,6,7,8,9,10", {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_ports(c.text), c.want) << c.text;
}

TEST(ModbusScanPlan, OnlyPrivateAndLoopbackAddresses) {
  struct Case {
    nets::Ipv4 a;
    bool ok;
  } cases[] = {{{10, 0, 0, 1}, true},     {{172, 16, 0, 1}, true},  {{172, 31, 255, 1}, true},
               {{172, 32, 0, 1}, false},  {{172, 15, 0, 1}, false}, {{192, 168, 0, 1}, true},
               {{192, 169, 0, 1}, false}, {{127, 0, 0, 2}, true},   {{8, 8, 8, 8}, false},
               {{169, 254, 1, 1}, false}, {{100, 64, 0, 1}, false}};
  for (const auto& c : cases) EXPECT_EQ(scannable(c.a), c.ok) << text::ipv4_text(c.a);
}
