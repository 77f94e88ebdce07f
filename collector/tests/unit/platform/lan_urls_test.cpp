// The machine's LAN addresses as URLs and as bare addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/lan.hpp"

namespace {

uint32_t addr(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST(LanUrls, FiltersSortsAndDeduplicates) {
  struct Case {
    std::vector<const char*> addrs;
    uint16_t port;
    std::vector<std::string> want;
  } cases[] = {
      {{"127.0.0.1", "192.168.1.20", "169.254.3.4", "10.0.0.5"}, 8780,
       {"http://10.0.0.5:8780/", "http://192.168.1.20:8780/"}},
      // byte order of the texts, not of the numbers
      {{"192.168.1.2", "192.168.1.10"}, 8780, {"http://192.168.1.10:8780/", "http://192.168.1.2:8780/"}},
      {{"10.0.0.5", "10.0.0.5"}, 1, {"http://10.0.0.5:1/"}},                    // on two interfaces
      {{"127.0.0.1", "127.8.9.10", "169.254.0.1"}, 8780, {}},                   // only loopback and link-local
      {{"169.253.255.255", "169.255.0.0", "0.0.0.0"}, 0,
       {"http://0.0.0.0:0/", "http://169.253.255.255:0/", "http://169.255.0.0:0/"}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> v;
    for (auto a : c.addrs) v.push_back(addr(a));
    EXPECT_EQ(lan::urls_of(v, c.port), c.want);
  }
}

// Runs `ip` in the current network namespace; false when it failed.
bool ip(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }

// Children of the namespace tests: they report on standard error and end with 0 on a match.
[[noreturn]] void machine_interfaces() {
  if (::unshare(CLONE_NEWNET) != 0) std::_Exit(2);
  bool ok = ip("link set lo up") && ip("link add bvwifi type veth peer name bvbridge") &&
            ip("addr add 192.168.1.20/24 dev bvwifi") && ip("addr add 169.254.3.4/16 dev bvwifi") &&
            ip("addr add 10.0.0.5/24 dev bvbridge") && ip("link set bvwifi up");
  if (!ok) std::_Exit(3);
  bool match =
      lan::lan_urls(8780) == std::vector<std::string>{"http://10.0.0.5:8780/", "http://192.168.1.20:8780/"} &&
      lan::lan_addresses() == std::vector<std::string>{"10.0.0.5", "192.168.1.20"};
  std::fprintf(stderr, match ? "lan ok\n" : "lan differs\n");
  std::_Exit(match ? 0 : 1);
}

[[noreturn]] void only_loopback() {
  if (::unshare(CLONE_NEWNET) != 0 || !ip("link set lo up")) std::_Exit(2);
  bool empty = lan::lan_urls(8780).empty() && lan::lan_addresses().empty();
  std::fprintf(stderr, empty ? "empty\n" : "not empty\n");
  std::_Exit(empty ? 0 : 1);
}

// The real interface list, in a network namespace of the test's own.
TEST(LanUrls, MachineInterfacesInANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  EXPECT_EXIT(machine_interfaces(), ::testing::ExitedWithCode(0), "lan ok");
}

TEST(LanUrls, OnlyLoopbackGivesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  EXPECT_EXIT(only_loopback(), ::testing::ExitedWithCode(0), "empty");
}

}  // namespace
