// The pool's cleanup with a replaced clock, and the link lock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "modbus/pool.hpp"

using namespace modbus;
using namespace std::chrono_literals;

// Drives a pool through its public calls with a clock held in a local variable, so idle time
// passes by assignment and no test sleeps. A link is fetched by key, given an open socket or left
// without one, aged and swept, and what the pool still lists shows the outcome. The later tests
// check how keys are compared and in what order AsyncMutex serves its waiters.
TEST(ModbusPool, CleanupClosesIdleLinksAndDropsEmptyOnes) {
  struct Case {
    const char* what;
    std::chrono::seconds idle;
    bool connected, locked, held;
    bool open_after, listed_after;
  } cases[] = {
      {"idle 25 s", 25s, true, false, false, true, true},
      {"idle exactly 30 s", 30s, true, false, false, true, true},
      {"idle 35 s", 35s, true, false, false, false, false},
      {"idle 35 s, held by a read that waits for it", 35s, true, false, true, false, true},
      {"idle 35 s, in use", 35s, true, true, true, true, true},
      {"never connected", 0s, false, false, false, false, false},
      {"never connected, taken by a read", 0s, false, false, true, false, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // The pool's clock reads this variable by reference, so it is declared before the pool and
    // outlives it.
    auto now = steady::time_point{} + 1000h;
    Pool pool(io, Timings{}, Clock{[&now] { return now; }});
    {
      auto l = pool.link("10.0.0.1:502");
      if (c.connected) {
        l->stream.emplace(l->strand);
        l->stream->open(tcp::v4());
      }
      if (c.locked) ASSERT_TRUE(l->lock.try_lock());
      now += c.idle;
      std::shared_ptr<Link> holder = c.held ? l : nullptr;
      // Drop the test's own reference before the sweep, or every row would look held by a reader.
      l.reset();
      pool.sweep();
      // link() creates a missing entry, so it is called only when the sweep left one; otherwise it
      // would hide a dropped link.
      auto again = pool.size() ? pool.link("10.0.0.1:502") : nullptr;
      EXPECT_EQ(pool.size() == 1 && (!holder || again == holder), c.listed_after) << c.what;
      if (holder) EXPECT_EQ(holder->stream.has_value(), c.open_after) << c.what;
      if (again && !holder) EXPECT_EQ(again->stream.has_value(), c.open_after) << c.what;
      // Relies on every locked row being held too, since holder is null otherwise.
      if (c.locked) holder->lock.unlock();
    }
  }
}

TEST(ModbusPool, KeysAreHostTextAndPort) {
  asio::io_context io;
  Pool pool(io, Timings{}, steady_clock());
  auto a = pool.link("10.0.0.1:502");
  EXPECT_EQ(pool.link("10.0.0.1:502"), a);
  EXPECT_NE(pool.link("10.0.0.1:1502"), a);
  EXPECT_NE(pool.link("010.0.0.1:502"), a);
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(a->transaction_id, 0);
  EXPECT_FALSE(a->stream);
}

TEST(ModbusAsyncMutex, WaitersGetTheLockInTurn) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  ASSERT_TRUE(m.try_lock());
  // The coroutines use the captures of this closure after they suspend, so it must be a named
  // object that lives until io.run() returns.
  auto waiter = [&](int n) -> asio::awaitable<void> {
    co_await m.lock();
    order.push_back(n);
    EXPECT_FALSE(m.try_lock());
    m.unlock();
  };
  for (int n = 1; n <= 3; ++n) asio::co_spawn(io, waiter(n), asio::detached);
  io.poll();  // each waiter is suspended in lock()
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(m.try_lock());
  m.unlock();  // hands over to waiter 1, which hands over to 2, then 3
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}
