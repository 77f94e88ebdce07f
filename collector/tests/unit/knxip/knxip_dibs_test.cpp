// Device description blocks to DeviceInfo, and its JSON form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "knxip/knxip.hpp"
#include "knxip/knxip_hex.hpp"

using namespace knxip;
using knxip_test::hex;

namespace {

// Passed to parse_dibs as the address of the device. The blocks do not supply host and port, so
// the expected host and port come from here.
const Endpoint kDevice{{192, 168, 1, 20}, 3671};

// A DEVICE_INFO block of `len` bytes (54 is complete) with the given medium and name bytes.
Bytes device_info(uint8_t medium, const Bytes& name, std::size_t len = 54) {
  // These 24 bytes come before the name: the individual address is at 4 and 5 (11 05), the serial
  // number at 8 to 13 and the MAC address at 18 to 23. With 30 name bytes they make the complete
  // 54, or 0x36.
  Bytes b = hex("36 01 00 00 11 05 00 00 00 C5 01 02 AB CD E0 00 17 0C 00 24 6d 0a bc de");
  // Keeps the block's own length byte in step with its real size, so a call with len 53 tests a
  // short block and not a wrong length. len must fit in one byte.
  b[0] = static_cast<uint8_t>(len);
  b[2] = medium;
  Bytes n = name;
  // The name field has a fixed width: shorter names are filled with zeros and longer ones would be
  // cut.
  n.resize(30, 0x00);
  b.insert(b.end(), n.begin(), n.end());
  // Cuts into the name field when len is below 54 and appends zeros when it is above.
  b.resize(len, 0x00);
  return b;
}

// Builds a service families block from pairs of family and version. The length byte counts the two
// header bytes as well: "04 02" gives a block of length 4, and the half pair in "04 01 05" gives
// length 5.
Bytes families(const char* pairs) {
  Bytes p = hex(pairs);
  Bytes b{static_cast<uint8_t>(p.size() + 2), DIB_SUPP_SVC_FAMILIES};
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Joins blocks in the given order. The order matters to the block walk tests, where a bad block
// placed first must hide the one behind it.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes the bytes as they are, without a terminating zero. Names with characters outside ASCII are
// written with hex instead, since a literal would supply them in the encoding of the source and
// not in ISO 8859-1.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(KnxipDibs, KnxdDescriptionResponse) {
  // Body of knxd's DESCRIPTION_RESPONSE (0.14, started with -n busvane-test -e 0.0.1).
  const Bytes body = hex(
      "36 01 02 00 00 01 00 00 00 00 00 00 00 00 E0 00 17 0C 00 00 00 00 00 00 62 75 73 76 61 6E 65 2D"
      " 74 65 73 74 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A 02 02 01 03 01 04 01 05 01");
  // The families block at the end holds four pairs. The pair 04 01 sets tunnelling with version 1,
  // and 05 01 sets routing.
  const auto d = parse_dibs(body, {{127, 0, 0, 1}, 3671});
  ASSERT_TRUE(d);
  const DeviceInfo want{"127.0.0.1", 3671, "busvane-test", "0.0.1", "000000000000",
                        "00:00:00:00:00:00", "TP", true, true, 1};
  EXPECT_EQ(*d, want);
}

TEST(KnxipDibs, KnxdSearchResponse) {
  // Body of knxd's SEARCH_RESPONSE: its control endpoint HPAI, then the blocks.
  const Bytes body = hex(
      "08 01 7F 00 00 01 0E 57 36 01 02 00 00 01 00 00 01 02 03 04 05 06 E0 00 17 0C 00 00 00 00 00 00"
      " 62 75 73 76 61 6E 65 2D 74 65 73 74 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 08 02"
      " 02 01 04 01 05 01");
  const auto d = parse_search_response(body, {{10, 9, 9, 9}, 40000});
  ASSERT_TRUE(d);
  const DeviceInfo want{"127.0.0.1", 3671, "busvane-test", "0.0.1", "010203040506",
                        "00:00:00:00:00:00", "TP", true, true, 1};
  EXPECT_EQ(*d, want);
}

TEST(KnxipDibs, SearchResponseBehindNatReportsTheSender) {
  // An HPAI with address and port zero names no usable endpoint, so the sender's address is
  // reported in its place.
  const Bytes body = cat({hex("08 01 00 00 00 00 00 00"), device_info(0x20, text("gw"))});
  const auto d = parse_search_response(body, {{10, 9, 9, 9}, 40000});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host, "10.9.9.9");
  EXPECT_EQ(d->port, 40000);
  // The device block is complete here, so the refusal can only come from the HPAI's length byte,
  // 07 instead of 08. The next line has the right length byte but is one byte short.
  EXPECT_FALSE(parse_search_response(cat({hex("07 01 0A 00 00 01 0E 57"), device_info(0x20, {})}), {}));
  EXPECT_FALSE(parse_search_response(hex("08 01 0A 00 00 01 0E"), {}));
}

TEST(KnxipDibs, DeviceInfoFields) {
  const auto d = parse_dibs(device_info(0x20, text("  Schnittstelle Keller \t")), kDevice);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host, "192.168.1.20");
  EXPECT_EQ(d->port, 3671);
  EXPECT_EQ(d->medium, "IP");
  EXPECT_EQ(d->pa, "1.1.5");
  EXPECT_EQ(d->serial, "00C50102ABCD");
  EXPECT_EQ(d->mac, "00:24:6D:0A:BC:DE");
  EXPECT_EQ(d->name, "Schnittstelle Keller");
  // No families block was given, so both flags stay false and the version stays 0.
  EXPECT_FALSE(d->tunnelling);
  EXPECT_FALSE(d->routing);
  EXPECT_EQ(d->tunnelling_version, 0);
}

TEST(KnxipDibs, MediumTexts) {
  // Unlisted codes are shown as two lower-case hexadecimal digits with a prefix, zero included, so
  // an unknown medium is still reported and does not make parsing fail.
  const std::pair<uint8_t, const char*> cases[] = {
      {0x02, "TP"}, {0x04, "PL110"}, {0x10, "RF"}, {0x20, "IP"}, {0x00, "0x00"}, {0xAB, "0xab"}, {0x01, "0x01"}};
  for (auto [code, want] : cases) EXPECT_EQ(parse_dibs(device_info(code, {}), kDevice)->medium, want);
}

TEST(KnxipDibs, FriendlyNames) {
  // The field is ISO 8859-1 and the result is UTF-8, so the single byte FC comes out as the two
  // bytes C3 BC. A name that fills all 30 bytes has no zero, and reading must stop at the end of
  // the field.
  const struct {
    Bytes name;
    const char* want;
  } cases[] = {
      {text("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"},  // 30 bytes, no zero
      {hex("4B FC 63 68 65 20 E4"), "Küche ä"},                                   // ISO 8859-1
      {hex("41 00 42"), "A"},                                                     // ends at the first zero
      {hex("A0 41 A0 85"), "A"},                                                  // Latin-1 white space trimmed
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dibs(device_info(0x02, c.name), kDevice)->name, c.want);
}

TEST(KnxipDibs, ServiceFamilies) {
  // The version is taken from the pair of family 04 alone, which is why "05 01" leaves it at 0.
  const struct {
    const char* pairs;
    bool tunnelling, routing;
    uint8_t version;
  } cases[] = {
      {"02 01 03 01 04 01 05 01", true, true, 1},
      {"04 02", true, false, 2},
      {"04 01 04 02", true, false, 2},  // a later pair overwrites
      {"05 01", false, true, 0},
      {"02 01 03 02 06 01", false, false, 0},
      {"", false, false, 0},
      {"04 01 05", true, false, 1},     // odd block length: the half pair is not read
  };
  for (const auto& c : cases) {
    // The families block comes first here and second in the knxd bodies, so both orders are
    // covered. In the odd-length case the walk must still advance by the full 5 bytes to find the
    // device block.
    const auto d = parse_dibs(cat({families(c.pairs), device_info(0x02, {})}), kDevice);
    ASSERT_TRUE(d) << c.pairs;
    EXPECT_EQ(d->tunnelling, c.tunnelling) << c.pairs;
    EXPECT_EQ(d->routing, c.routing) << c.pairs;
    EXPECT_EQ(d->tunnelling_version, c.version) << c.pairs;
  }
}

TEST(KnxipDibs, BlockWalkStopsAndSkips) {
  const Bytes info = device_info(0x02, text("x"));
  // The walk advances by each block's length byte: 04 03 AA BB is stepped over in four bytes. A
  // length of 0 would never advance, 1 is less than the two header bytes, and FF runs past the
  // end, so each of these ends the walk before the device block behind it. A device block already
  // found stays valid when a single byte is left over.
  const struct {
    const char* name;
    Bytes dibs;
    bool device;
  } cases[] = {
      {"only_families", families("04 01 05 01"), false},
      {"device_info_53_bytes", device_info(0x02, {}, 53), false},
      {"device_info_longer_than_54", device_info(0x02, {}, 60), true},
      {"unknown_block_skipped", cat({hex("04 03 AA BB"), info}), true},
      {"length_zero_stops", cat({hex("00 03"), info}), false},
      {"length_one_stops", cat({hex("01 03"), info}), false},
      {"length_beyond_end_stops", cat({hex("FF 02 04 01"), info}), false},
      {"info_cut_short", Bytes(info.begin(), info.end() - 1), false},
      {"one_byte_left_ignored", cat({info, hex("08")}), true},
      {"empty", {}, false},
      {"one_byte", hex("36"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dibs(c.dibs, kDevice).has_value(), c.device) << c.name;
}

TEST(KnxipDibs, JsonMembersInKeyOrder) {
  const DeviceInfo d{"192.168.1.20", 3671, "Küche", "1.1.5", "00C50102ABCD",
                     "00:24:6D:0A:BC:DE", "TP", true, false, 2};
  // nlohmann::json keeps object members sorted by key, so the text follows the alphabet and not
  // the field order of DeviceInfo.
  EXPECT_EQ(d.to_json().dump(),
            R"({"host":"192.168.1.20","mac":"00:24:6D:0A:BC:DE","medium":"TP","name":"Küche","pa":"1.1.5",)"
            R"("port":3671,"routing":false,"serial":"00C50102ABCD","tunnelling":true,"tunnelling_version":2})");
  // Must be an empty array. A default-constructed json value would print as null.
  EXPECT_EQ(DeviceInfo::list_to_json({}).dump(), "[]");
  EXPECT_EQ(DeviceInfo::list_to_json({d, d}).size(), 2u);
}

}  // namespace
