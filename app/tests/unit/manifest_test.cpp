// Reading the update manifest.
#include <gtest/gtest.h>

#include "desktop/updater.hpp"

namespace updater {
namespace {

// The installed version is fixed at 0.1.44. A manifest without an entry for this platform reads
// well but offers nothing, while an entry lacking its signature is an error.
TEST(Manifest, OfferOnlyWhenNewerAndForThisPlatform) {
  const std::string entry = R"({"linux-x86_64":{"url":"https://x/a.zip","signature":"c2ln"}})";
  struct Case {
    std::string text;
    bool ok;
    // Compared just for texts that can be read; rows with ok false leave the loop before this is
    // looked at.
    bool offered;
  };
  const Case cases[] = {
      {R"({"version":"0.1.45","notes":"n","platforms":)" + entry + "}", true, true},
      {R"({"version":" 0.2 ","platforms":)" + entry + "}", true, true},
      {R"({"version":"0.1.44","platforms":)" + entry + "}", true, false},
      {R"({"version":"0.1.43","platforms":)" + entry + "}", true, false},
      {R"({"version":"0.1.45","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})", true, false},
      {R"({"version":"0.1.45","platforms":{"linux-x86_64":{"url":"u"}}})", false, false},
      {R"({"version":45,"platforms":{}})", false, false},
      {R"({"version":"0.1.45"})", false, false},
      {"not json", false, false},
  };
  for (const auto& c : cases) {
    auto got = read_manifest(c.text, "0.1.44");
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->has_value(), c.offered) << c.text;
  }
  auto got = read_manifest(R"({"version":"0.1.45","notes":"n","pub_date":"d","platforms":)" + entry + "}", "0.1.44");
  // Both layers must hold before the double dereference below: the read succeeded, and it produced
  // an offer.
  ASSERT_TRUE(got && *got);
  const Offer& o = **got;
  EXPECT_EQ(o.version, "0.1.45");
  EXPECT_EQ(o.current, "0.1.44");
  EXPECT_EQ(o.notes, "n");
  EXPECT_EQ(o.url, "https://x/a.zip");
  EXPECT_EQ(o.signature, "c2ln");
  // The offer carries the parsed manifest too, so members such as pub_date stay reachable.
  EXPECT_EQ(o.manifest["pub_date"], "d");
}

}  // namespace
}  // namespace updater
