/*
 * Checks that added context goes in front of the cause, and that Result carries an error or a
 * value.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

TEST(Error, ContextBuildsCauseChain) {
  Error e = Error("disk full").context("Speichern fehlgeschlagen");
  EXPECT_EQ(e.message, "Speichern fehlgeschlagen");
  EXPECT_EQ(e.chain(), "Speichern fehlgeschlagen: disk full");
  Result<int> r = e;
  EXPECT_FALSE(r.ok());
  Result<int> v = 3;
  EXPECT_EQ(*v, 3);
}
