// The rules of the KNX link endpoints that stand on their own: history bounds, customer
// collector host texts, the identity text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/version.hpp"
#include "core/api/api_knx.hpp"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Each row pairs a query (since_id, from_ms, limit) with the expected bounds (since_id, from_us,
// limit). Time goes in as milliseconds and comes out as whole microseconds: 1700000000000.25 ms
// becomes 1'700'000'000'000'250 us, while 0.0009 ms is 0.9 us and is cut to 0. An absent limit
// becomes 200'000, and a larger one is capped at 1'000'000.
TEST(ApiKnxRules, HistoryBounds) {
  struct Case {
    const char* name;
    api_knx::TelQ q;
    api_knx::TelRange want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"nothing given", {}, {0, 0, 200'000}},
      {"since_id kept", {42, std::nullopt, std::nullopt}, {42, 0, 200'000}},
      {"negative since_id kept", {-7, std::nullopt, std::nullopt}, {-7, 0, 200'000}},
      {"fraction of a microsecond cut", {std::nullopt, 1700000000000.25, std::nullopt}, {0, 1'700'000'000'000'250, 200'000}},
      {"sub-microsecond cut toward zero", {std::nullopt, 0.0009, std::nullopt}, {0, 0, 200'000}},
      {"negative time is 0", {std::nullopt, -5.0, std::nullopt}, {0, 0, 200'000}},
      {"NaN is absent", {std::nullopt, std::nan(""), std::nullopt}, {0, 0, 200'000}},
      {"infinity saturates", {std::nullopt, inf, std::nullopt}, {0, kMax, 200'000}},
      {"minus infinity is 0", {std::nullopt, -inf, std::nullopt}, {0, 0, 200'000}},
      {"beyond 64 bits saturates", {std::nullopt, 1e300, std::nullopt}, {0, kMax, 200'000}},
      {"limit 0", {std::nullopt, std::nullopt, 0}, {0, 0, 0}},
      {"limit kept", {std::nullopt, std::nullopt, 12345}, {0, 0, 12345}},
      {"limit capped", {std::nullopt, std::nullopt, 5'000'000}, {0, 0, 1'000'000}},
      {"negative limit gives no rows", {std::nullopt, std::nullopt, -1}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, since the three checks below print only numbers.
    SCOPED_TRACE(c.name);
    auto got = api_knx::tel_range(c.q);
    EXPECT_EQ(got.since_id, c.want.since_id);
    EXPECT_EQ(got.from_us, c.want.from_us);
    EXPECT_EQ(got.limit, c.want.limit);
  }
}

TEST(ApiKnxRules, CollectorHostTexts) {
  for (const char* ok : {"kunde.example", "192.168.1.20", "fe80::1", "host-1:8780", "A"})
    EXPECT_TRUE(api_knx::is_collector_host(ok)) << ok;
  // Colons pass in a bare IPv6 address or before a port, but brackets, slashes, underscores,
  // blanks and non-ASCII letters do not, so a whole URL is refused too.
  for (const char* bad : {"", "a b", "a_b", "a/b", "http://x", "ä.example", "[::1]"})
    EXPECT_FALSE(api_knx::is_collector_host(bad)) << bad;
}

TEST(ApiKnxRules, IdentTextIsCompactInKeyOrder) {
  const std::string v = version::kVersion;
  // Compared as text rather than parsed, so a changed member order or added blank fails here.
  EXPECT_EQ(api_knx::ident_text(false, ""),
            R"({"product":"busvane-collector","service":false,"token":"","version":")" + v + "\"}");
  // The token holds a quote and a backslash; in the raw literal below they stand in their
  // JSON-escaped form.
  EXPECT_EQ(api_knx::ident_text(true, "18c2f\"a\\"),
            R"({"product":"busvane-collector","service":true,"token":"18c2f\"a\\","version":")" + v + "\"}");
}

}  // namespace
