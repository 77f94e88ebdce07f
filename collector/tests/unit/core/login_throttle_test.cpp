// Pacing of login attempts per peer address.
#include <gtest/gtest.h>

#include "core/guard_test_util.hpp"
#include "core/login_throttle.hpp"

namespace {
using namespace std::chrono_literals;
using guard::LoginThrottle;
using ms = std::chrono::milliseconds;

const LoginThrottle::Time t0{};

TEST(LoginThrottle, ABurstPassesThenOneAttemptPerInterval) {
  struct Step {
    const char* key;
    ms at;          // time of the attempt after t0
    ms wait;        // expected wait
    bool began;     // expected: first attempt of a burst that waits
  } steps[] = {
      // Six at once: five pass, the sixth waits one interval, the seventh two.
      {"a", 0ms, 0ms, false}, {"a", 0ms, 0ms, false}, {"a", 0ms, 0ms, false}, {"a", 0ms, 0ms, false},
      {"a", 0ms, 0ms, false}, {"a", 0ms, 500ms, true}, {"a", 0ms, 1000ms, false},
      // Another address is not slowed by the first one's queue.
      {"b", 10ms, 0ms, false},
      // The queue of "a" drains at the interval; the wait keeps growing while it is fed faster.
      {"a", 100ms, 1400ms, false}, {"a", 200ms, 1800ms, false},
      // Once the bucket of "a" has filled up again (5 intervals after its last slot), a new burst
      // passes, and its first waiting attempt is reported again.
      {"a", 4500ms, 0ms, false}, {"a", 4500ms, 0ms, false}, {"a", 4500ms, 0ms, false}, {"a", 4500ms, 0ms, false},
      {"a", 4500ms, 0ms, false}, {"a", 4500ms, 500ms, true},
      // A peer that keeps to the pace never waits.
      {"c", 0ms, 0ms, false}, {"c", 500ms, 0ms, false}, {"c", 1000ms, 0ms, false}, {"c", 1500ms, 0ms, false},
      {"c", 2000ms, 0ms, false}, {"c", 2500ms, 0ms, false}, {"c", 3000ms, 0ms, false}, {"c", 3500ms, 0ms, false},
  };
  LoginThrottle t;
  int n = 0;
  for (const auto& s : steps) {
    auto slot = t.take(s.key, t0 + s.at);
    EXPECT_EQ(slot.wait, s.wait) << "step " << n << " (" << s.key << " at " << s.at.count() << " ms)";
    EXPECT_EQ(slot.burst_began, s.began) << "step " << n;
    ++n;
  }
}

TEST(LoginThrottle, ARightPasswordClearsThePeersCount) {
  LoginThrottle t({.burst = 2, .interval = 1000ms});
  EXPECT_EQ(t.take("a", t0).wait, 0ms);
  EXPECT_EQ(t.take("a", t0).wait, 0ms);
  EXPECT_EQ(t.take("a", t0).wait, 1000ms);
  t.forgive("a");
  EXPECT_EQ(t.take("a", t0).wait, 0ms);
}

TEST(LoginThrottle, PastThePeerLimitNewAddressesShareOneBucket) {
  LoginThrottle t({.burst = 1, .interval = 1000ms, .max_peers = 2});
  EXPECT_EQ(t.take("owner", t0).wait, 0ms);
  EXPECT_EQ(t.take("x1", t0).wait, 0ms);
  // Full: the known addresses keep their own buckets, new ones share one.
  EXPECT_EQ(t.take("x2", t0).wait, 0ms);
  EXPECT_EQ(t.take("x3", t0).wait, 1000ms);
  EXPECT_EQ(t.take("owner", t0 + 1000ms).wait, 0ms);
  // Buckets that have filled up again are dropped to make room.
  EXPECT_EQ(t.take("x4", t0 + 5000ms).wait, 0ms);
  EXPECT_EQ(t.take("x4", t0 + 5000ms).wait, 1000ms);
}

TEST(LoginThrottle, AttemptsCountPerAddressOrIpv6Prefix) {
  struct Case {
    const char* ip;
    const char* key;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"::ffff:10.0.0.5", "10.0.0.5"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:bbbb::9", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(guard::attempt_key(guard_test::peer(c.ip)), c.key) << c.ip;
}

}  // namespace
