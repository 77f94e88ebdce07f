// Modbus TCP frames of a read: the request bytes and what an answer body means.
#include <gtest/gtest.h>

#include "modbus/frame.hpp"

using namespace modbus;
using namespace modbus::frame;

namespace {

std::optional<Header> head(std::vector<uint8_t> b) {
  // header takes a span of fixed extent, which must not be built over fewer than kHeader elements.
  // Short test input is therefore filled with zeros.
  b.resize(kHeader);
  return header(std::span<const uint8_t, kHeader>(b.data(), kHeader));
}

}  // namespace

TEST(ModbusFrame, RequestIsTwelveBytesBigEndian) {
  // The length field is 6, for unit, function code, two address bytes and two quantity bytes. The
  // address 30000 is 0x7530, sent as 75 30.
  const auto b = request({0xFFFF, 126, Kind::input, 30000, 125});
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()),
            (std::vector<uint8_t>{0xFF, 0xFF, 0, 0, 0, 6, 126, 4, 0x75, 0x30, 0, 125}));
  const Kind kinds[] = {Kind::holding, Kind::input, Kind::coil, Kind::discrete};
  const uint8_t codes[] = {3, 4, 1, 2};
  // The eighth byte is the function code, which depends only on the kind. The two arrays are
  // matched by index.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(request({1, 1, kinds[i], 0, 1})[7], codes[i]);
}

TEST(ModbusFrame, HeaderLengthMustLieBetweenTwoAnd260) {
  // Covers both ends of the accepted range and their neighbours, as well as the largest value the
  // field can hold.
  struct Case {
    uint16_t length;
    bool ok;
  } cases[] = {{0, false}, {1, false}, {2, true}, {260, true}, {261, false}, {0xFFFF, false}};
  for (const auto& c : cases) {
    auto h = head({0x12, 0x34, 0, 0, uint8_t(c.length >> 8), uint8_t(c.length), 1});
    EXPECT_EQ(h.has_value(), c.ok) << c.length;
    if (h) {
      EXPECT_EQ(h->transaction, 0x1234);
      // The length counts the unit byte, which has already been read with the header, so one byte
      // less is still to come: 259 for a length of 260.
      EXPECT_EQ(h->body, c.length - 1);
    }
  }
}

TEST(ModbusFrame, Answers) {
  using B = std::vector<uint8_t>;
  // An exception answer has 0x80 added to the function code, so 0x83 belongs to function 3, and
  // its second byte is the code, or 0 when it is missing. Bits are read from the lowest upwards:
  // 0b10100101 gives 1, 0, 1, 0, 0, 1, 0, 1. Coils beyond the bytes sent read as 0, whereas
  // registers with too few bytes make the answer Broken. Surplus registers are dropped.
  struct Case {
    const char* what;
    Request req;
    B body;
    Answer want;
  } cases[] = {
      {"two registers", {1, 1, Kind::holding, 0, 2}, B{3, 4, 0x12, 0x34, 0xAB, 0xCD}, Values{0x1234, 0xABCD}},
      {"more data than asked", {1, 1, Kind::input, 0, 1}, B{4, 4, 0, 7, 0, 8}, Values{7}},
      {"byte count short of the quantity", {1, 1, Kind::holding, 0, 2}, B{3, 2, 0, 1},
       frame::Broken{"Antwort zu kurz"}},
      {"fewer bytes than the byte count", {1, 1, Kind::holding, 0, 1}, B{3, 4, 0, 1},
       frame::Broken{"Antwort zu kurz"}},
      {"wrong function", {1, 1, Kind::holding, 0, 1}, B{4, 2, 0, 1}, frame::Broken{"unerwartete Antwort"}},
      {"no byte count", {1, 1, Kind::holding, 0, 1}, B{3}, frame::Broken{"unerwartete Antwort"}},
      {"empty body", {1, 1, Kind::holding, 0, 1}, B{}, frame::Broken{"unerwartete Antwort"}},
      {"exception 2", {1, 1, Kind::holding, 0, 1}, B{0x83, 2}, Exception{2}},
      {"exception of coils", {1, 1, Kind::coil, 0, 1}, B{0x81, 11}, Exception{11}},
      {"one-byte exception", {1, 1, Kind::discrete, 0, 1}, B{0x82}, Exception{0}},
      {"ten coils from one byte", {1, 1, Kind::coil, 0, 10}, B{1, 1, 0b1010'0101},
       Values{1, 0, 1, 0, 0, 1, 0, 1, 0, 0}},
      {"bits across bytes", {1, 1, Kind::discrete, 0, 10}, B{2, 2, 0x80, 0x03}, Values{0, 0, 0, 0, 0, 0, 0, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    const Answer got = answer(c.req, c.body);
    // The alternatives must match before going on, since std::get on the wrong one would throw.
    ASSERT_EQ(got.index(), c.want.index()) << c.what;
    if (auto* v = std::get_if<Values>(&got)) EXPECT_EQ(*v, std::get<Values>(c.want)) << c.what;
    if (auto* x = std::get_if<Exception>(&got)) EXPECT_EQ(x->code, std::get<Exception>(c.want).code) << c.what;
    if (auto* b = std::get_if<frame::Broken>(&got)) EXPECT_EQ(b->text, std::get<frame::Broken>(c.want).text) << c.what;
  }
}

TEST(ModbusTexts, ValidHost) {
  // The limit is 253 characters. Colons pass, so a bare IPv6 address is accepted, but brackets, a
  // slash, a space and letters outside ASCII are refused.
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"", false},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {"wr-01.plant.example", true},
      {"192.168.1.20", true},
      {"fe80::1", true},
      {"10.0.0.0/24", false},
      {"10.0.0.1 ", false},
      {"wechselrichter-ü", false},
      {"[::1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_host(c.host), c.ok) << c.host;
}

TEST(ModbusTexts, ExceptionTexts) {
  EXPECT_EQ(exception_text(2), "Diese Registeradresse gibt es am Gerät nicht (Ausnahme 2)");
  EXPECT_EQ(exception_text(11), "Gateway: Gerät mit dieser Unit-ID antwortet nicht (Ausnahme 11)");
  // Code 0 is what answer gives for a one-byte exception. Like other codes without a text of their
  // own, it falls back to the plain number.
  EXPECT_EQ(exception_text(0), "Ausnahme 0 vom Gerät");
  EXPECT_EQ(exception_text(7), "Ausnahme 7 vom Gerät");
  EXPECT_EQ(exception_text(255), "Ausnahme 255 vom Gerät");
}

TEST(ModbusTexts, Kinds) {
  // kind_text and kind_of must be inverses, and the match is exact: a capital letter is already
  // refused.
  for (auto k : {Kind::holding, Kind::input, Kind::coil, Kind::discrete}) EXPECT_EQ(kind_of(kind_text(k)), k);
  EXPECT_FALSE(kind_of("Holding"));
  EXPECT_FALSE(kind_of(""));
  // Both limits come to 250 data bytes, 125 * 2 and 2000 / 8, which fits the one-byte count in an
  // answer.
  EXPECT_EQ(max_quantity(Kind::input), 125);
  EXPECT_EQ(max_quantity(Kind::coil), 2000);
}
