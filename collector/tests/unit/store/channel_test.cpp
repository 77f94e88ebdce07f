// The capture channel: counts its senders, closes with the last one, fails sends without a receiver.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

// A channel of texts whose cost is their length: what fits the bound is queued, the rest is
// refused and seen by the hook, and every item taken out makes room again.
TEST(ChannelBound, RefusesWhatDoesNotFitCountsItAndFreesRoomOnReceive) {
  std::vector<std::string> refused;
  channel::Bound<std::string> bound;
  bound.max_bytes = 10;
  bound.cost = [](const std::string& s) { return s.size(); };
  bound.refused = [&](const std::string& s) { refused.push_back(s); };
  auto [tx, rx] = channel::make<std::string>(std::move(bound));

  struct Step {
    const char* send;  // nullptr: take one item out instead
    bool taken;
    size_t bytes_after;
  };
  const Step steps[] = {
      {"aaaa", true, 4},
      {"bbbbbb", true, 10},    // exactly full
      {"c", false, 10},        // one byte over
      {"", true, 10},          // costs nothing: always taken
      {nullptr, true, 6},      // "aaaa" taken out
      {"dddddd", false, 6},    // still too big
      {"eeee", true, 10},
      {nullptr, true, 4},      // "bbbbbb"
      {nullptr, true, 4},      // ""
      {nullptr, true, 0},      // "eeee"
      {"ffffffffff", true, 10},
      {"fffffffffff", false, 10},  // larger than the whole bound
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.send ? s.send : "(receive)");
    if (s.send)
      EXPECT_EQ(tx.send(s.send), s.taken);
    else
      EXPECT_TRUE(rx.try_recv().has_value());
    EXPECT_EQ(rx.queued_bytes(), s.bytes_after);
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"c", "dddddd", "fffffffffff"}));
  EXPECT_EQ(rx.try_recv(), "ffffffffff");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_EQ(rx.queued_bytes(), 0u);
}

TEST(ChannelBound, ManyProducersNeverPassTheBound) {
  std::atomic<size_t> refused{0};
  channel::Bound<int> bound;
  bound.max_bytes = 1000;
  bound.cost = [](const int&) { return size_t{10}; };
  bound.refused = [&](const int&) { ++refused; };
  auto ch = channel::make<int>(std::move(bound));
  auto& rx = ch.second;
  std::atomic<size_t> taken{0}, peak{0};
  std::thread receiver([&] {
    while (rx.recv()) ++taken;
  });
  std::vector<std::thread> senders;
  for (int p = 0; p < 4; ++p)
    senders.emplace_back([&, tx = ch.first] {
      for (int i = 0; i < 20000; ++i) {
        tx.send(i);
        size_t b = rx.queued_bytes(), seen = peak.load();
        while (b > seen && !peak.compare_exchange_weak(seen, b)) {}
      }
    });
  { auto last = std::move(ch.first); }
  for (auto& t : senders) t.join();
  receiver.join();
  EXPECT_LE(peak.load(), 1000u);
  EXPECT_EQ(taken + refused, 80000u);  // every item either arrived or was counted
}
