// cEMI parsing and the group L_Data.req builder.
#include <gtest/gtest.h>

#include "knxip/knxip.hpp"
#include "knxip/knxip_hex.hpp"

using namespace knxip;
using knxip_test::hex;
using knxip_test::to_hex;

namespace {

// Positional inputs for tel, in the order the table rows give them. Take the row "29 00 BC D0 00
// 03 0A 03 01 00 81": code 29 is kind 1, src is 0x0003 and dst 0x0A03. In D0 the top bit marks a
// group destination and the next three bits, 101, are 5 hops. BC has bit 0x20 set, so the frame is
// not repeated (9C has it clear). 00 81 gives apci 2 and small 1. A new member must go in at the
// matching place in every row.
struct Fields {
  uint8_t kind;
  uint16_t src, dst;
  bool is_group;
  uint8_t hops;
  bool repeated;
  uint16_t apci;
  std::optional<uint8_t> small;
  const char* data;
};

// Turns one row into the expected result. raw stays empty here because only the test has the
// decoded input at hand, so a value made by tel does not equal a parsed telegram until raw is set.
// The return converts the Telegram to the variant Cemi.
Cemi tel(const Fields& f) {
  Telegram t;
  t.kind = f.kind;
  t.src = f.src;
  t.dst = f.dst;
  t.is_group = f.is_group;
  t.hops = f.hops;
  t.repeated = f.repeated;
  t.apci = f.apci;
  t.small = f.small;
  t.data = hex(f.data);
  return t;
}

// A default-constructed variant holds its first alternative, which here stands for input that
// gives neither a telegram nor an acknowledgement.
const Cemi nothing{};

// One row of the table. name also becomes part of the gtest test name, so it must be unique and
// hold only letters, digits and underscores. cemi is spaced hexadecimal text, and may be empty.
struct CemiCase {
  const char* name;
  const char* cemi;
  Cemi want;  // a Telegram's raw is always the whole input and is filled in by the test
};

// Frames captured from knxd 0.14 (tunnel in link layer and busmonitor, routing), then hand-made
// frames for the rules at the edges.
const CemiCase kCemiCases[] = {
    {"knxd_ind_write_small", "29 00 BC D0 00 03 0A 03 01 00 81",
     tel({1, 0x0003, 0x0A03, true, 5, false, 2, 1, ""})},
    {"knxd_ind_write_bytes", "29 00 BC D0 00 04 0A 03 03 00 80 0C 1A",
     tel({1, 0x0004, 0x0A03, true, 5, false, 2, std::nullopt, "0C 1A"})},
    {"knxd_ind_read", "29 00 BC D0 00 05 0A 03 01 00 00",
     tel({1, 0x0005, 0x0A03, true, 5, false, 0, std::nullopt, ""})},
    {"knxd_con", "2E 00 BC E0 00 00 0A 03 01 00 81",
     tel({3, 0x0000, 0x0A03, true, 6, false, 2, 1, ""})},
    {"knxd_routing_ind", "29 00 BC D0 00 02 0A 03 01 00 81",
     tel({1, 0x0002, 0x0A03, true, 5, false, 2, 1, ""})},
    {"knxd_busmon_write_small", "2B 07 03 01 01 04 02 7A 9C BC 00 07 0A 03 E1 00 81 2D",
     tel({2, 0x0007, 0x0A03, true, 6, false, 2, 1, ""})},
    {"knxd_busmon_write_bytes", "2B 07 03 01 02 04 02 7C 2C BC 00 08 0A 03 E3 00 80 0C 1A 37",
     tel({2, 0x0008, 0x0A03, true, 6, false, 2, std::nullopt, "0C 1A"})},
    {"knxd_busmon_read", "2B 07 03 01 03 04 02 7D DA BC 00 09 0A 03 E1 00 00 A2",
     tel({2, 0x0009, 0x0A03, true, 6, false, 0, std::nullopt, ""})},

    // L_Data details
    {"ind_with_additional_info", "29 03 03 01 00 BC E0 11 05 0A 03 01 00 81",
     tel({1, 0x1105, 0x0A03, true, 6, false, 2, 1, ""})},
    {"repeated_frame", "29 00 9C E0 11 05 0A 03 01 00 81",
     tel({1, 0x1105, 0x0A03, true, 6, true, 2, 1, ""})},
    {"individual_destination", "29 00 B0 60 11 05 12 34 01 00 81",
     tel({1, 0x1105, 0x1234, false, 6, false, 2, 1, ""})},
    {"group_response_small", "29 00 BC E0 11 05 0A 03 01 00 7F",
     tel({1, 0x1105, 0x0A03, true, 6, false, 1, 0x3F, ""})},
    {"read_with_low_bits_has_no_small", "29 00 BC E0 11 05 0A 03 01 00 05",
     tel({1, 0x1105, 0x0A03, true, 6, false, 0, std::nullopt, ""})},
    {"response_with_bytes", "29 00 BC E0 11 05 0A 03 02 00 40 2A",
     tel({1, 0x1105, 0x0A03, true, 6, false, 1, std::nullopt, "2A"})},
    {"individual_address_read_0x100", "29 00 B0 E0 11 05 00 00 01 01 00",
     tel({1, 0x1105, 0x0000, true, 6, false, 0x14, std::nullopt, ""})},
    {"memory_read_0x200", "29 00 B0 60 11 05 11 01 03 42 01 00 10",
     tel({1, 0x1105, 0x1101, false, 6, false, 0x18, std::nullopt, "00 10"})},
    {"property_read_0x3D5", "29 00 B0 60 11 05 11 01 05 47 D5 00 01 10 01",
     tel({1, 0x1105, 0x1101, false, 6, false, 0x1F, std::nullopt, "00 01 10 01"})},
    {"npdu_length_0_only_tpci", "29 00 B0 60 11 05 11 01 00 80",
     tel({1, 0x1105, 0x1101, false, 6, false, APCI_NONE, std::nullopt, ""})},
    {"no_tpci_at_all", "29 00 B0 60 11 05 11 01 00",
     tel({1, 0x1105, 0x1101, false, 6, false, APCI_NONE, std::nullopt, ""})},
    {"trailing_bytes_cut_small", "29 00 BC E0 11 05 0A 03 01 00 81 FF EE",
     tel({1, 0x1105, 0x0A03, true, 6, false, 2, 1, ""})},
    {"trailing_bytes_cut_data", "29 00 BC E0 11 05 0A 03 02 00 80 42 FF EE",
     tel({1, 0x1105, 0x0A03, true, 6, false, 2, std::nullopt, "42"})},
    {"npdu_length_lies_long", "29 00 BC E0 11 05 0A 03 0F 00 80 42",
     tel({1, 0x1105, 0x0A03, true, 6, false, 2, std::nullopt, "42"})},
    {"npdu_length_lies_short_cuts_apci", "29 00 BC E0 11 05 0A 03 00 00 80 42",
     tel({1, 0x1105, 0x0A03, true, 6, false, APCI_NONE, std::nullopt, ""})},
    {"hops_zero", "29 00 BC 80 11 05 0A 03 01 00 81",
     tel({1, 0x1105, 0x0A03, true, 0, false, 2, 1, ""})},
    {"hops_seven", "29 00 BC F0 11 05 0A 03 01 00 81",
     tel({1, 0x1105, 0x0A03, true, 7, false, 2, 1, ""})},
    {"ind_too_short", "29 00 BC E0 11 05 0A 03", nothing},
    {"additional_info_lies", "29 05 03 01 00", nothing},
    {"additional_info_max_beyond_end", "29 FF BC E0 11 05 0A 03 01 00 81", nothing},
    {"additional_info_exactly_to_end", "29 02 AA BB", nothing},

    // busmonitor details
    {"ack", "2B 00 CC", AckCode::ack},
    {"nack", "2B 00 0C", AckCode::nack},
    {"busy", "2B 00 C0", AckCode::busy},
    {"other_single_byte", "2B 00 00", AckCode::other},
    {"ack_after_additional_info", "2B 07 03 01 00 04 02 12 34 CC", AckCode::ack},
    {"busmon_two_bytes", "2B 00 BC 11", nothing},
    {"busmon_seven_bytes", "2B 00 BC 11 05 0A 03 E1 00", nothing},
    {"busmon_extended_frame", "2B 00 3C E0 11 05 0A 03 01 00 81 00", nothing},
    {"busmon_eight_bytes_one_tpdu_byte", "2B 00 BC 11 05 0A 03 E1 00 00",
     tel({2, 0x1105, 0x0A03, true, 6, false, APCI_NONE, std::nullopt, ""})},
    {"busmon_last_byte_is_always_the_check_byte", "2B 00 BC 11 05 0A 03 E2 00 80 0C",
     tel({2, 0x1105, 0x0A03, true, 6, false, 2, 0, ""})},
    {"busmon_trailing_bytes", "2B 00 BC 11 05 0A 03 E1 00 81 2D 77 88",
     tel({2, 0x1105, 0x0A03, true, 6, false, 2, 1, ""})},
    {"busmon_repeated_individual", "2B 00 90 11 05 12 34 61 00 81 2D",
     tel({2, 0x1105, 0x1234, false, 6, true, 2, 1, ""})},
    {"busmon_empty_service_info", "2B 00", nothing},

    // frames that are not parsed at all
    {"empty", "", nothing},
    {"one_byte", "29", nothing},
    {"l_data_req", "11 00 BC E0 00 00 0A 03 01 00 81", nothing},
    {"unknown_code", "FC 00 BC E0 00 00 0A 03 01 00 81", nothing},
};

// gtest finds this through argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const CemiCase& c, std::ostream* os) { *os << c.name; }

// Holds no state. It exists so that TEST_P has a fixture that carries the parameter.
class CemiTable : public ::testing::TestWithParam<CemiCase> {};

TEST_P(CemiTable, Parses) {
  const CemiCase& c = GetParam();
  const Bytes in = hex(c.cemi);
  // A copy, since the parameter is const and raw still has to be added.
  Cemi want = c.want;
  // Only a Telegram carries raw. For an AckCode or an empty result get_if gives null and the
  // expectation stays as the table has it. raw is the full input even where trailing bytes are cut
  // from the data, as in trailing_bytes_cut_small.
  if (auto* t = std::get_if<Telegram>(&want)) t->raw = in;
  const Cemi got = parse_cemi(in);
  // Compared on its own first, so that a result of the wrong alternative is told apart from a
  // telegram with a wrong field.
  EXPECT_EQ(got.index(), want.index());
  EXPECT_EQ(got, want);
}

// The generator names each test after its row instead of its index, so inserting a row does not
// rename the others.
INSTANTIATE_TEST_SUITE_P(Knxip, CemiTable, ::testing::ValuesIn(kCemiCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Expected parts of a decoded TPDU. small and data are checked separately: a small value sits in
// the low six bits of the second byte, while data starts at the third.
struct TpduCase {
  const char* tpdu;
  uint16_t apci;
  std::optional<uint8_t> small;
  const char* data;
};

TEST(KnxipTpdu, DecodesEveryLength) {
  // With 00 81 the ten bits that start in the low two bits of the first byte are 0x081: 0x081 >> 6
  // is apci 2 and the low six bits are small 1. For 03 FF the same shift gives 15 and for 01 00 it
  // gives 4, and the expected codes are 0x1F and 0x14, that is with 0x10 added. A read such as 00
  // 3F has no small value whatever its low bits are, and fewer than two bytes give APCI_NONE.
  const TpduCase cases[] = {
      {"", APCI_NONE, std::nullopt, ""},
      {"00", APCI_NONE, std::nullopt, ""},
      {"00 81", 2, 1, ""},
      {"00 40", 1, 0, ""},
      {"00 3F", 0, std::nullopt, ""},
      {"00 80 0C 1A", 2, std::nullopt, "0C 1A"},
      {"03 FF", 0x1F, std::nullopt, ""},
      {"01 00 01", 0x14, std::nullopt, "01"},
  };
  for (const auto& c : cases) {
    const Bytes in = hex(c.tpdu);
    const Tpdu d = decode_tpdu(in);
    EXPECT_EQ(d.apci, c.apci) << c.tpdu;
    EXPECT_EQ(d.small, c.small) << c.tpdu;
    // Both sides go through to_hex, so the spacing in the table does not matter and a mismatch
    // prints as readable bytes.
    EXPECT_EQ(to_hex(d.data), to_hex(hex(c.data))) << c.tpdu;
  }
}

TEST(KnxipGroupRequest, BuildsLDataReq) {
  struct Case {
    GroupValue value;
    uint16_t ga;
    const char* want;
  };
  // The source is 0000 in each expected frame. The byte after the destination counts what follows
  // the 00 byte: 01 for a read or a small value, 03 for two data bytes. A small value is merged
  // into 80, so 63 gives 80 | 3F = BF, and 0xC5 keeps only its low six bits, 05, giving 85. An
  // empty Bytes value ends in a bare 80, the same frame that a small value of 0 has by this rule.
  const Case cases[] = {
      {GroupValue::Small{1}, 0x0A03, "11 00 BC E0 00 00 0A 03 01 00 81"},
      {GroupValue::Read{}, 0x0A03, "11 00 BC E0 00 00 0A 03 01 00 00"},
      {GroupValue::Bytes{{0x0C, 0x1A}}, 0x0A03, "11 00 BC E0 00 00 0A 03 03 00 80 0C 1A"},
      {GroupValue::Small{63}, 0xFFFF, "11 00 BC E0 00 00 FF FF 01 00 BF"},
      {GroupValue::Small{0xC5}, 0x0001, "11 00 BC E0 00 00 00 01 01 00 85"},  // high bits dropped
      {GroupValue::Bytes{{}}, 0x0A03, "11 00 BC E0 00 00 0A 03 01 00 80"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(group_request(c.ga, c.value)), c.want);
}

TEST(KnxipGroupRequest, ParsesBackAsTheSameTelegramWhenIndicated) {
  // The frame we send, seen again as an indication, must carry the same value.
  Bytes f = group_request(0x0A03, GroupValue::Bytes{{0x0C, 0x1A}});
  // parse_cemi returns nothing for a request code (see l_data_req in the table), so the first byte
  // has to be changed before parsing. The rest of the frame stays as it was built.
  f[0] = L_DATA_IND;
  const Cemi c = parse_cemi(f);
  // Points into c, so c must stay alive while t is used.
  const auto* t = std::get_if<Telegram>(&c);
  // ASSERT rather than EXPECT, because the lines below dereference t.
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->dst, 0x0A03);
  EXPECT_EQ(t->apci, APCI_GROUP_WRITE);
  EXPECT_EQ(to_hex(t->data), "0C 1A");
}

}  // namespace
