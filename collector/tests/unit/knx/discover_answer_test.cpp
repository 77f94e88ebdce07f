// Reading answers of a search and the search answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "knx/discover.hpp"
#include "knxip/knxip_hex.hpp"

using namespace discover;
using knxip::Bytes;
using knxip::Endpoint;
using knxip_test::hex;

namespace {

// Device-info block (name "knx-a", individual address 1.1.5, serial 00fa12345678,
// MAC 02:00:c0:a8:01:14) and the supported service families tunnelling 2, routing 1.
Bytes dibs() {
  // The first byte, 0x36, is the block's length of 54: these 24 bytes followed by a name field of
  // 30. The bytes 11 05 hold the address 1.1.5.
  Bytes b = hex("36 01 02 00 11 05 00 00 00 FA 12 34 56 78 E0 00 17 0C 02 00 C0 A8 01 14");
  const std::string name = "knx-a";
  b.insert(b.end(), name.begin(), name.end());
  // Fills the name field with zeros up to the declared 54 bytes, so the next block starts where a
  // reader expects it.
  b.resize(54, 0);
  for (uint8_t x : hex("06 02 04 02 05 01")) b.push_back(x);
  return b;
}

Bytes frame(uint16_t service, const Bytes& body) { return knxip::frame(service, body); }

// The port differs from both 3671 and 3672, so each expected port shows where it was taken from.
const Endpoint kSender{{10, 77, 0, 2}, 40001};

TEST(DiscoverAnswer, DeviceFromDatagram) {
  const Bytes hpai = knxip::hpai({{10, 77, 0, 9}, 3672});
  const Bytes nat = knxip::hpai({{0, 0, 0, 0}, 0});
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<std::string> host;
    uint16_t port;
  } cases[] = {
      {"description: sender address, port 3671", frame(knxip::DESCRIPTION_RESPONSE, dibs()), "10.77.0.2", 3671},
      {"search: the HPAI", frame(knxip::SEARCH_RESPONSE, cat(hpai, dibs())), "10.77.0.9", 3672},
      {"search behind NAT: the sender", frame(knxip::SEARCH_RESPONSE, cat(nat, dibs())), "10.77.0.2", 40001},
      {"search without HPAI", frame(knxip::SEARCH_RESPONSE, dibs()), std::nullopt, 0},
      {"other service", frame(knxip::CONNECT_RESPONSE, dibs()), std::nullopt, 0},
      {"no device block", frame(knxip::DESCRIPTION_RESPONSE, hex("06 02 04 02 05 01")), std::nullopt, 0},
      {"wrong version", [] { auto d = frame(knxip::DESCRIPTION_RESPONSE, dibs()); d[1] = 0x20; return d; }(),
       std::nullopt, 0},
      {"declared longer than received", [] { auto d = frame(knxip::DESCRIPTION_RESPONSE, dibs()); d.pop_back(); return d; }(),
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto d = device_from(c.datagram, kSender);
    // Has to be an ASSERT, as a device found against expectation would make the next lines read an
    // empty c.host.
    ASSERT_EQ(d.has_value(), c.host.has_value()) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->host, *c.host) << c.name;
    EXPECT_EQ(d->port, c.port) << c.name;
    EXPECT_EQ(d->name, "knx-a");
    EXPECT_EQ(d->pa, "1.1.5");
    EXPECT_TRUE(d->tunnelling && d->routing);
  }
}

knxip::DeviceInfo dev(std::string host, std::string name = "x") {
  knxip::DeviceInfo d;
  d.host = std::move(host);
  d.name = std::move(name);
  return d;
}

TEST(DiscoverAnswer, FirstAnswerOfAHostWinsAndHostsSortAsText) {
  Found f;
  f.add(dev("192.168.1.9", "first"));
  f.add(dev("192.168.1.10"));
  f.add(dev("192.168.1.9", "second"));
  f.add(dev("10.0.0.1"));
  ASSERT_EQ(f.devices.size(), 3u);
  EXPECT_EQ(f.devices[0].host, "10.0.0.1");
  EXPECT_EQ(f.devices[1].host, "192.168.1.10");
  EXPECT_EQ(f.devices[2].host, "192.168.1.9");
  EXPECT_EQ(f.devices[2].name, "first");
}

TEST(DiscoverAnswer, BlockedOnlyWhenNothingWasSentOrFound) {
  // Blocked needs three things at once: no device, nothing sent and at least one refusal. One
  // packet that got out is enough to clear it despite 2032 refusals, and a search without any
  // attempt is not blocked either.
  struct Case {
    bool device;
    uint64_t sent, refused;
    bool blocked;
  } cases[] = {{false, 0, 2033, true}, {false, 1, 2032, false}, {true, 0, 5, false}, {false, 0, 0, false}};
  for (const auto& c : cases) {
    Found f;
    if (c.device) f.add(dev("10.0.0.1"));
    f.sent = c.sent;
    f.refused = c.refused;
    const auto j = f.answer({{10, 0, 0}});
    EXPECT_EQ(j["blocked"], c.blocked);
    // The first 11 characters show that "blocked" is the first key of the text.
    EXPECT_EQ(j.dump().substr(0, 11), "{\"blocked\":");
    EXPECT_EQ(j["networks"], nlohmann::json::array({"10.0.0.x"}));
    EXPECT_EQ(j["devices"].size(), c.device ? 1u : 0u);
  }
}

TEST(DiscoverAnswer, RefusalErrors) {
  for (int e : {EPERM, EACCES, EPIPE, EHOSTUNREACH}) EXPECT_TRUE(is_refusal(e)) << e;
  // Other send errors, such as a missing route or a full buffer, must not count as refusals, or
  // they could make a search look blocked.
  for (int e : {0, ENETUNREACH, ENOBUFS, EAGAIN}) EXPECT_FALSE(is_refusal(e)) << e;
}

}  // namespace
