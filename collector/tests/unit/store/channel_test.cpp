// The capture channel: counts its senders, closes with the last one, fails sends without a receiver.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/channel.hpp"

using Clock = std::chrono::steady_clock;

TEST(Channel, ClosesWhenTheLastSenderGoesAndDrainsFirst) {
  auto [tx, rx] = channel::make<int>();
  {
    auto copy = tx;  // every copy counts
    EXPECT_TRUE(copy.send(1));
    auto moved = std::move(tx);
    EXPECT_TRUE(moved.send(2));
    EXPECT_FALSE(rx.is_closed());
  }
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);  // closed and empty: does not wait
  EXPECT_TRUE(rx.is_done());
}

TEST(Channel, CloseStopsEverySenderButKeepsQueuedItems) {
  auto [tx, rx] = channel::make<int>();
  auto other = tx;
  EXPECT_TRUE(tx.send(1));
  other.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_FALSE(tx.is_open());
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendsFailOnceTheReceiverIsGone) {
  auto [tx, rx] = channel::make<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(1);
  EXPECT_TRUE(tx.send(item));
  { auto gone = std::move(rx); }
  EXPECT_EQ(item.use_count(), 1);  // queued items are released with the receiver
  EXPECT_FALSE(tx.send(item));
  EXPECT_FALSE(tx.is_open());
}

TEST(Channel, RecvWaitsForASenderOnAnotherThread) {
  auto [tx, rx] = channel::make<int>();
  std::thread t([tx = std::move(tx)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send(7);
  });
  EXPECT_EQ(rx.recv(), 7);
  t.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, WaitUntilEndsOnCountOnCloseOrAtTheDeadline) {
  auto [tx, rx] = channel::make<int>();
  const auto far = Clock::now() + std::chrono::hours(1);
  // Count reached by a producer: returns long before the deadline.
  std::thread p([&tx] {
    for (int i = 0; i < 100; ++i) tx.send(i);
  });
  rx.wait_until(far, 100);
  p.join();
  EXPECT_EQ(rx.queued(), 100u);
  // Items already taken into the receiver's own buffer count too.
  EXPECT_EQ(rx.try_recv(), 0);
  rx.wait_until(far, 99);
  // Deadline passes without enough items.
  rx.wait_until(Clock::now() + std::chrono::milliseconds(5), 1000);
  EXPECT_EQ(rx.queued(), 99u);
  // Closing wakes it.
  std::thread c([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  rx.wait_until(far, 1000);
  c.join();
  EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
  auto [tx, rx] = channel::make<std::pair<int, int>>();
  constexpr int kProducers = 4, kEach = 20000;
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; ++p)
    ps.emplace_back([p, s = tx] {
      for (int i = 0; i < kEach; ++i) s.send({p, i});
    });
  { auto drop = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto v = rx.recv()) {
    ASSERT_EQ(v->second, next[v->first]++);
    ++total;
  }
  for (auto& t : ps) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}
