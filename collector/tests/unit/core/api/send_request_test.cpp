// The checks of a POST /api/send body, in their order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/api/api_send.hpp"

using api_send::Job;
using nlohmann::json;

namespace {

// One request body with its expected outcome. Where a body has two flaws, the expected error shows
// which check comes first.
struct Case {
  const char* name;
  json body;
  int status;        // 0: accepted
  const char* error; // the answer's text when refused
};

// The address is judged before the kind: "1/2" with kind "nope" is reported as a bad address. The
// range of small comes before hex, so 64 is refused although "01" would be valid. A read skips the
// value altogether, which is why 200 and "x" pass there.
TEST(SendRequest, ChecksInOrder) {
  const Case cases[] = {
      {"group address first", {{"ga", "1/2"}, {"kind", "nope"}}, 400, "Ungültige Gruppenadresse"},
      {"individual address is no group address", {{"ga", "1.2.3"}, {"kind", "read"}}, 400, "Ungültige Gruppenadresse"},
      {"kind is case-sensitive", {{"ga", "1/2/3"}, {"kind", "Read"}}, 400, "Ungültige Anfrage"},
      {"small 64 even with hex", {{"ga", "1/2/3"}, {"kind", "write"}, {"small", 64}, {"hex", "01"}}, 400,
       "Ungültige Anfrage"},
      {"write without a value", {{"ga", "1/2/3"}, {"kind", "write"}}, 400, "Ungültige Anfrage"},
      {"write with null values", {{"ga", "1/2/3"}, {"kind", "write"}, {"small", nullptr}, {"hex", nullptr}}, 400,
       "Ungültige Anfrage"},
      {"hex with a leading 0x", {{"ga", "1/2/3"}, {"kind", "write"}, {"hex", "0x1F"}}, 400, "Ungültiger Wert"},
      {"read ignores the value", {{"ga", "1/2/3"}, {"kind", "read"}, {"small", 200}, {"hex", "x"}}, 0, ""},
      {"small 63", {{"ga", "1/2/3"}, {"kind", "write"}, {"small", 63}}, 0, ""},
      {"hex", {{"ga", "31/7/255"}, {"kind", "write"}, {"hex", "1f 2E"}, {"label", "Licht"}}, 0, ""},
  };
  for (const auto& c : cases) {
    // The result holds either a Job or a finished refusal; a status of 0 in the table expects the
    // Job.
    auto got = api_send::read_job(c.body);
    if (c.status) {
      auto* r = std::get_if<http::Response>(&got);
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->status, c.status) << c.name;
      // Compared as parsed JSON, so spacing in the answer does not matter.
      EXPECT_EQ(json::parse(r->body), (json{{"error", c.error}})) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<Job>(got)) << c.name;
    }
  }
}

TEST(SendRequest, JobCarriesWhatTheLogNeeds) {
  // std::get throws if the body was refused, which fails the test at once.
  auto write = std::get<Job>(api_send::read_job({{"ga", " 1/2/3"}, {"kind", "write"}, {"hex", "1f 2E"}, {"label", "Licht"}}));
  EXPECT_EQ(write.ga_text, " 1/2/3");  // logged as received
  // Main, middle and sub group take 5, 3 and 8 bits: 1 * 2048 + 2 * 256 + 3 = 2563 = 0x0A03. The
  // leading blank kept in ga_text does not disturb the parsing.
  EXPECT_EQ(write.ga, 0x0A03);
  EXPECT_FALSE(write.read);
  EXPECT_EQ(write.label, "Licht");
  auto* bytes = std::get_if<knxip::GroupValue::Bytes>(&write.value.v);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->data, (knxip::Bytes{0x1F, 0x2E}));

  // With both values present small wins and hex is not used; 63 is the largest value accepted.
  auto small = std::get<Job>(api_send::read_job({{"ga", "1/2/3"}, {"kind", "write"}, {"small", 63}, {"hex", "01"}}));
  ASSERT_TRUE(std::holds_alternative<knxip::GroupValue::Small>(small.value.v));
  EXPECT_EQ(std::get<knxip::GroupValue::Small>(small.value.v).value, 63);

  // A null label is taken like a missing one and becomes an empty string.
  auto read = std::get<Job>(api_send::read_job({{"ga", "1/2/3"}, {"kind", "read"}, {"label", nullptr}}));
  EXPECT_TRUE(read.read);
  EXPECT_TRUE(std::holds_alternative<knxip::GroupValue::Read>(read.value.v));
  EXPECT_EQ(read.label, "");
}

}  // namespace
