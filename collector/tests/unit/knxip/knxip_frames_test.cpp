// KNXnet/IP datagrams: the builders to the byte, the header test and the bodies the clients read.
#include <gtest/gtest.h>

#include "knxip/knxip.hpp"
#include "knxip/knxip_hex.hpp"

using namespace knxip;
using knxip_test::hex;
using knxip_test::to_hex;

namespace {

const Endpoint kLocal{{192, 168, 1, 20}, 54321};  // D4 31
const Endpoint kLoop{{127, 0, 0, 1}, 3671};       // 0E 57

// Each want can be checked by its length field, the fifth and sixth bytes, which includes the 6
// header bytes. connect_request has 6 + 8 + 8 + 4 = 26 = 0x1A, and tunnelling_request with the
// 11-byte cEMI has 6 + 4 + 11 = 21 = 0x15. Without a status argument tunnelling_ack writes 00 in
// its last byte.
TEST(KnxipBuild, EveryFrameToTheByte) {
  const Bytes cemi = hex("11 00 BC E0 00 00 0A 03 01 00 81");
  // got is computed while the table is being built, so every builder runs before the first
  // comparison.
  const struct {
    const char* name;
    Bytes got;
    const char* want;
  } cases[] = {
      {"frame_empty_body", frame(ROUTING_BUSY, {}), "06 10 05 32 00 06"},
      {"frame_body", frame(0x1234, hex("AA BB")), "06 10 12 34 00 08 AA BB"},
      {"hpai", hpai(kLocal), "08 01 C0 A8 01 14 D4 31"},
      {"connect_request_link", connect_request(kLoop, LAYER_LINK),
       "06 10 02 05 00 1A 08 01 7F 00 00 01 0E 57 08 01 7F 00 00 01 0E 57 04 04 02 00"},
      {"connect_request_busmon", connect_request(kLocal, LAYER_BUSMONITOR),
       "06 10 02 05 00 1A 08 01 C0 A8 01 14 D4 31 08 01 C0 A8 01 14 D4 31 04 04 80 00"},
      {"tunnelling_request", tunnelling_request(1, 0, cemi),
       "06 10 04 20 00 15 04 01 00 00 11 00 BC E0 00 00 0A 03 01 00 81"},
      {"tunnelling_request_seq", tunnelling_request(0xFE, 0xFF, {}), "06 10 04 20 00 0A 04 FE FF 00"},
      {"tunnelling_ack", tunnelling_ack(1, 3), "06 10 04 21 00 0A 04 01 03 00"},
      {"tunnelling_ack_status", tunnelling_ack(7, 9, 0x29), "06 10 04 21 00 0A 04 07 09 29"},
      {"connectionstate_request", connectionstate_request(5, kLocal),
       "06 10 02 07 00 10 05 00 08 01 C0 A8 01 14 D4 31"},
      {"disconnect_request", disconnect_request(5, kLocal),
       "06 10 02 09 00 10 05 00 08 01 C0 A8 01 14 D4 31"},
      {"disconnect_response", disconnect_response(1), "06 10 02 0A 00 08 01 00"},
      {"search_request", search_request(kLocal), "06 10 02 01 00 0E 08 01 C0 A8 01 14 D4 31"},
      {"description_request", description_request(kLoop), "06 10 02 03 00 0E 08 01 7F 00 00 01 0E 57"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.got), c.want) << c.name;
}

TEST(KnxipBuild, LengthFieldCountsTheWholeFrame) {
  // 300 bytes make the frame 306 = 0x0132 long. The frames in the table above are all shorter than
  // 256 bytes, so a lost high byte would not show there.
  const Bytes body(300, 0xAB);
  const Bytes f = frame(ROUTING_INDICATION, body);
  // Stops the test if the size is wrong, before f is indexed.
  ASSERT_EQ(f.size(), 306u);
  EXPECT_EQ(f[4], 0x01);
  EXPECT_EQ(f[5], 0x32);
}

// Datagrams captured from knxd 0.14, then malformed headers.
TEST(KnxipFrame, HeaderTest) {
  // A service of nullopt means that parse_frame must refuse the datagram, and body is then not
  // looked at. The length field decides where the body ends: with 00 08 and ten bytes received,
  // the body is the 8 - 6 = 2 bytes 29 00.
  const struct {
    const char* datagram;
    std::optional<uint16_t> service;
    const char* body;
  } cases[] = {
      {"06 10 04 20 00 15 04 01 00 00 29 00 BC D0 00 03 0A 03 01 00 81", TUNNELLING_REQUEST,
       "04 01 00 00 29 00 BC D0 00 03 0A 03 01 00 81"},
      {"06 10 02 06 00 14 01 00 08 01 7F 00 00 01 0E 57 04 04 00 02", CONNECT_RESPONSE,
       "01 00 08 01 7F 00 00 01 0E 57 04 04 00 02"},
      {"06 10 02 08 00 08 01 00", CONNECTIONSTATE_RESPONSE, "01 00"},
      {"06 10 02 0A 00 08 01 00", DISCONNECT_RESPONSE, "01 00"},
      {"06 10 04 21 00 0A 04 01 00 00", TUNNELLING_ACK, "04 01 00 00"},
      {"06 10 05 30 00 11 29 00 BC D0 00 02 0A 03 01 00 81", ROUTING_INDICATION,
       "29 00 BC D0 00 02 0A 03 01 00 81"},
      {"06 10 05 32 00 06", ROUTING_BUSY, ""},                     // empty body
      {"06 10 05 30 00 08 29 00 BC D0", ROUTING_INDICATION, "29 00"},  // excess cut off
      {"06 10 99 99 00 06", 0x9999, ""},                           // unknown service: the caller decides
      {"", std::nullopt, ""},
      {"06 10 05 30 00", std::nullopt, ""},                        // truncated header
      {"06 10 05 30 00 0C 29 00", std::nullopt, ""},               // length longer than the datagram
      {"06 10 05 30 00 05 29", std::nullopt, ""},                  // length below the header
      {"06 10 05 30 00 00", std::nullopt, ""},
      {"06 10 05 30 FF FF 29", std::nullopt, ""},
      {"05 10 05 30 00 06", std::nullopt, ""},                     // header length byte
      {"06 20 05 30 00 06", std::nullopt, ""},                     // protocol version
  };
  for (const auto& c : cases) {
    const Bytes d = hex(c.datagram);
    const auto f = parse_frame(d);
    // Once this holds, both sides have a value or neither has. The skip below therefore also
    // guards the dereference of c.service.
    ASSERT_EQ(f.has_value(), c.service.has_value()) << c.datagram;
    if (!f) continue;
    EXPECT_EQ(f->service, *c.service) << c.datagram;
    EXPECT_EQ(to_hex(f->body), to_hex(hex(c.body))) << c.datagram;
  }
}

TEST(KnxipFrame, BuiltFramesPassTheHeaderTest) {
  const Bytes built[] = {connect_request(kLocal, LAYER_LINK), tunnelling_ack(1, 2),
                         disconnect_response(3), frame(ROUTING_LOST_MESSAGE, hex("04 00 00 07"))};
  for (const auto& b : built) {
    const auto f = parse_frame(b);
    ASSERT_TRUE(f) << to_hex(b);
    // The service is put together from the third and fourth bytes, high byte first: 04 and 21 give
    // 0x0421 for the acknowledgement.
    EXPECT_EQ(f->service, (b[2] << 8) | b[3]);
    // The body must be everything after the 6 header bytes, which also proves that the builder
    // wrote a length field equal to the real size.
    EXPECT_EQ(f->body.size() + 6, b.size());
  }
}

TEST(KnxipConnectResponse, Outcomes) {
  using R = ConnectResponse;
  // The body is channel, status, an 8-byte HPAI and a 4-byte CRD whose last two bytes are the
  // tunnel's address. In the third row channel 0x11 gets address 0x11FA and the extra FF is
  // ignored. A status other than 0 rejects even when a complete CRD follows, and the address is
  // then 0. With status 0 and an unusable CRD the result is also a rejection, but it keeps channel
  // 1. Fewer than two bytes are too short to tell.
  const struct {
    const char* body;
    R want;
  } cases[] = {
      // knxd: link-layer tunnel 0.0.2, busmonitor tunnel 0.0.6
      {"01 00 08 01 7F 00 00 01 0E 57 04 04 00 02", {R::accepted, 1, 0, 0x0002}},
      {"01 00 08 01 7F 00 00 01 0E 57 04 04 00 06", {R::accepted, 1, 0, 0x0006}},
      {"11 00 08 01 00 00 00 00 00 00 04 04 11 FA FF", {R::accepted, 0x11, 0, 0x11FA}},
      {"00 24", {R::rejected, 0, 0x24, 0}},
      {"00 29 08 01 7F 00 00 01 0E 57 04 04 00 02", {R::rejected, 0, 0x29, 0}},
      {"01 00 08 01 7F 00 00 01 0E 57 04 04 00", {R::rejected, 1, 0, 0}},     // CRD cut short
      {"01 00 08 01 7F 00 00 01 0E 57 04 03 00 02", {R::rejected, 1, 0, 0}},  // CRD not a tunnel
      {"01 00", {R::rejected, 1, 0, 0}},
      {"01", {R::too_short, 0, 0, 0}},
      {"", {R::too_short, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_connect_response(hex(c.body)), c.want) << c.body;
}

TEST(KnxipBodies, TunnellingRequest) {
  const Bytes body = hex("04 01 07 00 29 00 BC D0 00 03 0A 03 01 00 81");
  // The first four bytes are the connection header, with the channel in the second and the
  // sequence number in the third. Everything after them is the cEMI frame.
  const auto r = parse_tunnelling_request(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->channel, 1);
  EXPECT_EQ(r->seq, 7);
  EXPECT_EQ(to_hex(r->cemi), "29 00 BC D0 00 03 0A 03 01 00 81");

  // Four bytes are just enough and leave an empty cEMI, while three are refused. The input is a
  // temporary that is gone after this statement, so only the emptiness of cemi is checked.
  const auto bare = parse_tunnelling_request(hex("04 02 03 00"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->cemi.empty());
  EXPECT_FALSE(parse_tunnelling_request(hex("04 01 07")));
  EXPECT_FALSE(parse_tunnelling_request({}));
}

TEST(KnxipBodies, AckStateDisconnectAndLost) {
  // The values are channel, sequence number and status. The parentheses around the braced value
  // are needed, because the preprocessor would otherwise split the macro arguments at its commas.
  EXPECT_EQ(parse_tunnelling_ack(hex("04 01 00 00")), (TunnellingAck{1, 0, 0}));
  // Bytes after the fourth are ignored.
  EXPECT_EQ(parse_tunnelling_ack(hex("04 02 05 21 FF")), (TunnellingAck{2, 5, 0x21}));
  EXPECT_FALSE(parse_tunnelling_ack(hex("04 01 00")));

  EXPECT_EQ(parse_connectionstate_response(hex("01 00")), (ChannelStatus{1, 0}));
  EXPECT_EQ(parse_connectionstate_response(hex("03 21")), (ChannelStatus{3, 0x21}));
  EXPECT_FALSE(parse_connectionstate_response(hex("01")));

  EXPECT_EQ(parse_disconnect_request(hex("05 00 08 01 C0 A8 01 14 D4 31")), 5);
  // The channel alone is enough, so a request without its HPAI can still be matched to a
  // connection.
  EXPECT_EQ(parse_disconnect_request(hex("05")), 5);
  EXPECT_FALSE(parse_disconnect_request({}));

  // The count is in the third and fourth bytes, high byte first: 0x012C = 300.
  EXPECT_EQ(parse_routing_lost(hex("04 00 01 2C")), 300);
  // A body that is too short gives 0 and not an empty result as the parsers above do, so a caller
  // can't tell it from a reported count of 0.
  EXPECT_EQ(parse_routing_lost(hex("04 00")), 0);
  EXPECT_EQ(parse_routing_lost({}), 0);
}

TEST(KnxipBodies, Hpai) {
  EXPECT_EQ(parse_hpai(hex("08 01 C0 A8 01 14 D4 31")), kLocal);
  // An HPAI may be followed by other data, so excess bytes don't matter. Below, a missing byte or
  // a length byte other than 08 is refused.
  EXPECT_EQ(parse_hpai(hex("08 01 C0 A8 01 14 D4 31 FF")), kLocal);
  EXPECT_FALSE(parse_hpai(hex("08 01 C0 A8 01 14 D4")));
  EXPECT_FALSE(parse_hpai(hex("07 01 C0 A8 01 14 D4 31")));
  EXPECT_EQ(parse_hpai(hpai(kLoop)), kLoop);
}

TEST(KnxipBodies, EndpointText) {
  EXPECT_EQ(kLocal.ip_text(), "192.168.1.20");
  EXPECT_EQ(Endpoint{}.ip_text(), "0.0.0.0");
  // The longest possible text, 15 characters.
  EXPECT_EQ((Endpoint{{255, 255, 255, 255}, 0}).ip_text(), "255.255.255.255");
}

}  // namespace
