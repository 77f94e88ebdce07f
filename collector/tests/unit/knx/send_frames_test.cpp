// The frame tests of the sending tunnel and the texts of a sent telegram.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "knxip/knxip_hex.hpp"
#include "knx/send.hpp"

using namespace knx::send;
using knxip::Bytes;
using knxip_test::hex;

namespace {

TEST(SendFrames, AckStatus) {
  // The last byte is the status and is returned even when it is not zero; nullopt means the
  // datagram is no acknowledgement for this request. Bytes 5 and 6 hold the total length, which
  // must be at least 10 and within the datagram, while surplus bytes are ignored.
  struct Case {
    const char* name;
    const char* datagram;
    std::optional<uint8_t> status;
  } cases[] = {
      {"positive", "06 10 04 21 00 0A 04 07 00 00", 0},
      {"refused", "06 10 04 21 00 0A 04 07 00 29", 0x29},
      {"trailing bytes beyond the declared length", "06 10 04 21 00 0A 04 07 00 00 FF", 0},
      {"other channel", "06 10 04 21 00 0A 04 08 00 00", std::nullopt},
      {"other sequence", "06 10 04 21 00 0A 04 07 01 00", std::nullopt},
      {"too short", "06 10 04 21 00 09 04 07 00", std::nullopt},
      {"declared length past the datagram", "06 10 04 21 00 0B 04 07 00 00", std::nullopt},
      {"declared length below 10", "06 10 04 21 00 09 04 07 00 00", std::nullopt},
      {"tunnelling request", "06 10 04 20 00 0A 04 07 00 00", std::nullopt},
      {"wrong header length", "05 10 04 21 00 0A 04 07 00 00", std::nullopt},
  };
  // The 7 is the expected channel; the one case with sequence 1 instead of 0 is turned down.
  for (const auto& c : cases) EXPECT_EQ(ack_status(hex(c.datagram), 7), c.status) << c.name;
}

TEST(SendFrames, Confirmation) {
  const uint16_t ga = 0x0A03;  // 1/2/3
  // The second byte gives the length of the additional information, and the fields after it shift
  // by that much: with 02 the bytes AA BB are skipped. BC and BD differ in the lowest bit, which
  // marks a negative confirmation. Nothing after the destination address is needed, but a length
  // such as 09 that leads past the end must give none.
  struct Case {
    const char* name;
    const char* cemi;
    Con want;
  } cases[] = {
      {"positive", "2E 00 BC E0 11 FA 0A 03 01 00 81", Con::positive},
      {"negative", "2E 00 BD E0 11 FA 0A 03 01 00 81", Con::negative},
      {"with additional information", "2E 02 AA BB BC E0 11 FA 0A 03 01 00 81", Con::positive},
      {"only the addresses", "2E 00 BC E0 11 FA 0A 03", Con::positive},
      {"other group address", "2E 00 BC E0 11 FA 0A 04 01 00 81", Con::none},
      {"indication", "29 00 BC E0 11 FA 0A 03 01 00 81", Con::none},
      {"additional information runs past the end", "2E 09 BC E0 11 FA 0A 03 01 00", Con::none},
      {"destination cut off", "2E 00 BC E0 11 FA 0A", Con::none},
      {"too short", "2E 00", Con::none},
  };
  for (const auto& c : cases) EXPECT_EQ(confirmation(hex(c.cemi), ga), c.want) << c.name;
}

TEST(SendFrames, DataEndpointOfConnectResponse) {
  const knxip::Endpoint sender{{127, 0, 0, 2}, 3671};
  // The endpoint block follows the first two bytes: length 08, a type byte, four address bytes,
  // two port bytes. 9C 41 is 40001 and 0E 58 is 3672. If the address comes without a port, the
  // sender replaces both, so the two are never mixed.
  struct Case {
    const char* name;
    const char* body;
    knxip::Endpoint want;
  } cases[] = {
      {"named", "07 00 08 01 7F 00 00 02 9C 41 04 04 11 FA", {{127, 0, 0, 2}, 40001}},
      {"other address", "07 00 08 01 0A 00 00 05 0E 58 04 04 11 FA", {{10, 0, 0, 5}, 3672}},
      {"0.0.0.0:0", "07 00 08 01 00 00 00 00 00 00 04 04 11 FA", sender},
      {"address without port", "07 00 08 01 0A 00 00 05 00 00 04 04 11 FA", sender},
      {"no HPAI", "07 00", sender},
      {"bad HPAI length", "07 00 07 01 0A 00 00 05 0E 58", sender},
  };
  for (const auto& c : cases) EXPECT_EQ(knxip::data_endpoint(hex(c.body), sender), c.want) << c.name;
}

TEST(SendRequest, HexValue) {
  // Characters that are not hex digits are dropped before counting, so a 0x prefix leaves its zero
  // behind: "0x1F0" becomes 01F0, two bytes. The digit count must be even and above zero; 28
  // digits, or 14 bytes, still pass and 30 do not.
  struct Case {
    const char* text;
    std::optional<Bytes> want;
  } cases[] = {
      {"1f 2E", Bytes{0x1F, 0x2E}},
      {"0x1F", std::nullopt},  // the x goes, 01F stays: odd
      {"0x1F0", Bytes{0x01, 0xF0}},
      {"00", Bytes{0x00}},
      {"0123456789abcdef0123456789AB", hex("0123456789abcdef0123456789AB")},  // 28 digits
      {"0123456789abcdef0123456789ABCD", std::nullopt},                       // 30 digits
      {"", std::nullopt},
      {"zz-", std::nullopt},
      {"1:2:3:4", Bytes{0x12, 0x34}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex(c.text), c.want) << c.text;
}

TEST(SendRequest, SentLogDataAndEventText) {
  EXPECT_EQ(data_text(knxip::GroupValue::Read{}), "");
  EXPECT_EQ(data_text(knxip::GroupValue::Small{5}), "0x05");
  // Small values are written with 0x and two digits, byte values as bare hex, so the two kinds can
  // be told apart in the log.
  EXPECT_EQ(data_text(knxip::GroupValue::Small{63}), "0x3f");
  EXPECT_EQ(data_text(knxip::GroupValue::Bytes{{0x1F, 0x2E}}), "1f2e");
  EXPECT_EQ(event_text(false, "1/2/3", "Licht", "127.0.0.1", false),
            "Gesendet an 1/2/3 Licht von 127.0.0.1 – fehlgeschlagen");
  // An empty name keeps its place, which leaves two blanks before "von".
  EXPECT_EQ(event_text(true, "1/2/3", "", "::1", true), "Leseanfrage an 1/2/3  von ::1");
}

TEST(SendRequest, ResultMembersInKeyOrder) {
  SendResult r;
  r.ok = true;
  r.ms = 12;
  r.tunnel_pa = "1.1.250";
  // ok and confirmed are separate members: setting one leaves the other at false. The error stays
  // in the text as null until it is set.
  EXPECT_EQ(r.to_json().dump(), R"({"confirmed":false,"error":null,"ms":12,"ok":true,"tunnel_pa":"1.1.250"})");
  r.error = "Keine Bestätigung vom Bus erhalten";
  EXPECT_EQ(r.to_json()["error"], "Keine Bestätigung vom Bus erhalten");
}

}  // namespace
