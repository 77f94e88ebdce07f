// The plant's send flag.
#include <gtest/gtest.h>

#include "core/api/api_core_test_env.hpp"
#include "core/send_enabled.hpp"

namespace {

struct SendFlag : core_test::CoreEnv {};

TEST_F(SendFlag, IsExactlyOne) {
  struct Case {
    std::optional<std::string> stored;
    bool want;
  } cases[] = {{std::nullopt, false}, {"1", true}, {"true", false}, {" 1", false}, {"0", false}};
  for (const auto& c : cases) {
    // The row's index, &c - cases, names its folder, s0 to s4, so no stored flag carries over to
    // the next row.
    auto db = (root / ("s" + std::to_string(&c - cases)) / "collector.db").string();
    ASSERT_TRUE(store::open(db).ok());
    if (c.stored) meta(db, "send_enabled", *c.stored);
    EXPECT_EQ(send_enabled::send_enabled(db), c.want) << c.stored.value_or("(none)");
  }
  // A missing database reads as off, and asking must not create the file.
  EXPECT_FALSE(send_enabled::send_enabled((root / "missing.db").string()));
  EXPECT_FALSE(std::filesystem::exists(root / "missing.db"));
}

}  // namespace
