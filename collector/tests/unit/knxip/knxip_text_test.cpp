// Text forms of group and individual addresses, status texts.
#include <gtest/gtest.h>

#include "knxip/knxip.hpp"

using namespace knxip;

namespace {

TEST(KnxipAddress, ToString) {
  // A group address splits into 5, 3 and 8 bits: in 0x0A03 the byte 0A is 00001 010, giving 1/2,
  // and 03 is the last part. Individual addresses split into 4, 4 and 8 bits, so 0x1105 is 1.1.5.
  EXPECT_EQ(ga_to_string(0x0A03), "1/2/3");
  EXPECT_EQ(ga_to_string(0x0000), "0/0/0");
  EXPECT_EQ(ga_to_string(0xFFFF), "31/7/255");
  EXPECT_EQ(pa_to_string(0x1105), "1.1.5");
  EXPECT_EQ(pa_to_string(0x0000), "0.0.0");
  EXPECT_EQ(pa_to_string(0xFFFF), "15.15.255");
}

TEST(KnxipAddress, EveryAddressRoundTrips) {
  // The counter is wider than 16 bits on purpose. A uint16_t would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (unsigned a = 0; a <= 0xFFFF; ++a) {
    const auto v = static_cast<uint16_t>(a);
    ASSERT_EQ(parse_ga(ga_to_string(v)), v);
    ASSERT_EQ(parse_pa(pa_to_string(v)), v);
  }
}

TEST(KnxipAddress, ParseGroup) {
  // The parts may go up to 31, 7 and 255. White space is trimmed at the outer ends only, and each
  // part may have one plus sign and leading zeros. 65536 and the twenty-digit number make sure
  // that a part too large for its type is refused and not wrapped to a small value.
  const std::pair<const char*, std::optional<uint16_t>> cases[] = {
      {"0/0/0", 0x0000},
      {"1/2/3", 0x0A03},
      {" 31/7/255 ", 0xFFFF},
      {"\t31/7/255\n", 0xFFFF},
      {"\xC2\xA0" "1/2/3\xE3\x80\x80", 0x0A03},  // no-break and ideographic space
      {"+1/2/3", 0x0A03},
      {"1/+2/+3", 0x0A03},
      {"001/02/0003", 0x0A03},
      {"32/0/0", std::nullopt},
      {"1/8/0", std::nullopt},
      {"1/2/256", std::nullopt},
      {"1/2/65536", std::nullopt},
      {"1/2/99999999999999999999", std::nullopt},
      {"1/2", std::nullopt},
      {"1/2/3/4", std::nullopt},
      {"1//3", std::nullopt},
      {"/1/2/3", std::nullopt},
      {"1/2/3/", std::nullopt},
      {"1 /2/3", std::nullopt},
      {"1/ 2/3", std::nullopt},
      {"1/2 2/3", std::nullopt},
      {"-1/2/3", std::nullopt},
      {"++1/2/3", std::nullopt},
      {"+/2/3", std::nullopt},
      {"1/2/3a", std::nullopt},
      {"0x1/2/3", std::nullopt},
      {"1.2.3", std::nullopt},
      {"2563", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"//", std::nullopt},
      {"١/٢/٣", std::nullopt},  // digits other than ASCII
  };
  // The quotes make leading and trailing white space visible in a failure message.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_ga(text), want) << '"' << text << '"';
}

TEST(KnxipAddress, ParseIndividual) {
  // The first two parts may go up to 15 and the last up to 255, with dots as the only separator.
  const std::pair<const char*, std::optional<uint16_t>> cases[] = {
      {"0.0.0", 0x0000},
      {"1.1.5", 0x1105},
      {" 15.15.255 ", 0xFFFF},
      {"+1.1.5", 0x1105},
      {"16.0.0", std::nullopt},
      {"1.16.0", std::nullopt},
      {"1.1.256", std::nullopt},
      {"1.1", std::nullopt},
      {"1.1.5.1", std::nullopt},
      {"1..5", std::nullopt},
      {"1/1/5", std::nullopt},
      {"1 .1.5", std::nullopt},
      {"a.b.c", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_pa(text), want) << '"' << text << '"';
}

TEST(KnxipText, StatusTexts) {
  // 0x28 lies between two known codes and must still give the text for unknown errors, so the
  // lookup can't treat the codes as one unbroken range.
  const std::pair<uint8_t, const char*> cases[] = {
      {0x00, "OK"},
      {0x21, "Verbindungskanal unbekannt"},
      {0x22, "Verbindungstyp nicht unterstützt"},
      {0x23, "Verbindungsoption nicht unterstützt"},
      {0x24, "Keine freien Tunnel mehr (alle belegt)"},
      {0x25, "Keine weitere eindeutige Verbindung möglich"},
      {0x26, "Datenverbindung gestört"},
      {0x27, "KNX-Verbindung gestört"},
      {0x29, "Tunnel-Schicht nicht unterstützt"},
      {0x28, "Unbekannter Fehler"},
      {0x01, "Unbekannter Fehler"},
      {0xFF, "Unbekannter Fehler"},
  };
  // Converted to int because a uint8_t would be streamed as a character.
  for (auto [code, want] : cases) EXPECT_EQ(status_text(code), want) << int(code);
}

}  // namespace
