// Which networks and hosts a search asks, and the address texts behind it.
#include <gtest/gtest.h>

#include "knx/discover.hpp"

using namespace discover;

namespace {

std::vector<std::string> texts(const std::vector<Ipv4>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(ipv4_text(a));
  return out;
}

// The order matters, since the tests compare whole lists and plan() asks the networks in this
// order.
const std::vector<std::string> kBuiltin = {"192.168.178.x", "192.168.0.x", "192.168.1.x", "192.168.2.x",
                                           "192.168.10.x",  "10.0.0.x",    "10.0.1.x",    "172.16.0.x"};

TEST(DiscoverText, PrefixOctets) {
  struct Case {
    const char* text;
    std::vector<uint8_t> want;
  } cases[] = {
      {"192.168.5", {192, 168, 5}},        {"10.x.20.30", {10, 20, 30}},     {"+1.007.256.3", {1, 7, 3}},
      {"", {}},                            {"1..2", {1, 2}},                 {"192.168.5.0", {192, 168, 5, 0}},
      {"-1.2.3.4", {2, 3, 4}},             {"1 .2.3", {2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(prefix_octets(c.text), c.want) << c.text;
}

TEST(DiscoverText, Ipv4ListKeepsOrderAndDuplicates) {
  EXPECT_EQ(texts(ipv4_list(" 192.168.99.7, word ,10.0.0.1,,192.168.99.7")),
            (std::vector<std::string>{"192.168.99.7", "10.0.0.1", "192.168.99.7"}));
  EXPECT_TRUE(ipv4_list("").empty());
  EXPECT_EQ(prefix_text({{10, 20, 30}, {0, 0, 0}}), (std::vector<std::string>{"10.20.30.x", "0.0.0.x"}));
}

TEST(DiscoverPlan, InterfaceNetworksComeFirstAndAreListedOnce) {
  // Loopback and 169.254 addresses add no network. The remaining one puts 192.168.1.x at the
  // front, and it is then missing from its usual built-in position.
  const Plan p = plan("", "", {{127, 0, 0, 1}, {192, 168, 1, 50}, {169, 254, 3, 4}}, std::nullopt);
  std::vector<std::string> want = {"192.168.1.x", "192.168.178.x", "192.168.0.x", "192.168.2.x",
                                   "192.168.10.x", "10.0.0.x",     "10.0.1.x",    "172.16.0.x"};
  EXPECT_EQ(prefix_text(p.prefixes), want);
}

// Entries are cut at the slash, so a /16 still adds just one network of 254 hosts. The first three
// octets count, "1.2" has too few, and new networks go behind the built-in ones.
TEST(DiscoverPlan, NetsParameter) {
  struct Case {
    const char* nets;
    std::vector<std::string> added;
  } cases[] = {
      {"10.20.30.0/16, 10.20.30", {"10.20.30.x"}},
      {"1.2", {}},
      {"10.x.20.30", {"10.20.30.x"}},
      {"127.0.0,169.254.3", {}},
      {" 10.5.6.7 /x, 10.9.8/24 ", {"10.5.6.x", "10.9.8.x"}},
      {"192.168.1", {}},  // already built in
  };
  for (const auto& c : cases) {
    auto want = kBuiltin;
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(prefix_text(plan("", c.nets, {}, std::nullopt).prefixes), want) << c.nets;
  }
}

TEST(DiscoverPlan, StoredInterfaceHostMustBeExact) {
  EXPECT_EQ(prefix_text(plan("", "", {}, "10.1.2.3").prefixes).front(), "10.1.2.x");
  // A leading blank makes the stored host unusable, although the list of named hosts accepts one.
  EXPECT_EQ(prefix_text(plan("", "", {}, " 10.1.2.3").prefixes), kBuiltin);
  EXPECT_EQ(prefix_text(plan("", "", {}, "knx.local").prefixes), kBuiltin);
  // After the machine's own networks.
  EXPECT_EQ(prefix_text(plan("", "", {{10, 9, 9, 1}}, "10.1.2.3").prefixes)[1], "10.1.2.x");
}

TEST(DiscoverPlan, TargetsNamedHostsFirstThenEveryHostOfEachNetwork) {
  const Plan p = plan("192.168.99.7,word,192.168.1.5", "", {}, std::nullopt);
  ASSERT_EQ(p.targets.size(), 2u + 8 * 254 - 1);  // 192.168.1.5 is asked once, in its host position
  const auto t = texts(p.targets);
  EXPECT_EQ(t[0], "192.168.99.7");
  EXPECT_EQ(t[1], "192.168.1.5");
  EXPECT_EQ(t[2], "192.168.178.1");
  // The first network takes positions 2 to 255, that is hosts 1 to 254, so the next one starts at
  // 256.
  EXPECT_EQ(t[255], "192.168.178.254");
  EXPECT_EQ(t[256], "192.168.0.1");
  EXPECT_EQ(std::count(t.begin(), t.end(), "192.168.1.5"), 1);
  for (const auto& a : p.targets) {
    if (a == Ipv4{192, 168, 99, 7}) continue;
    EXPECT_NE(a[3], 0);
    EXPECT_NE(a[3], 255);
  }
  EXPECT_EQ(plan("", "", {}, std::nullopt).targets.size(), 2032u);
}

}  // namespace
