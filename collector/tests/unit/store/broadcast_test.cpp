// The live broadcast: shared items, per-receiver cursors, lag reports, closing, notification.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/broadcast.hpp"

using R = broadcast::Recv<int>;

namespace {
// Exercises a broadcast in which a sender hands one shared, immutable item to its current
// receivers, and each receiver reads at its own pace. Items are shared pointers, so the tests can
// follow ownership through pointer identity, use counts and weak pointers. A receive reports an
// item, nothing yet, a number of lost items, or the end once the last sender is gone.
std::shared_ptr<const int> item(int v) { return std::make_shared<const int>(v); }
}  // namespace

TEST(Broadcast, EveryReceiverGetsTheSameSharedItem) {
  broadcast::Sender<int> tx(4);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto v = item(1);
  // send() returns the number of receivers it reached, here both.
  EXPECT_EQ(tx.send(v), 2u);
  auto ra = a.try_recv(), rb = b.try_recv();
  ASSERT_EQ(ra.kind, R::item);
  ASSERT_EQ(rb.kind, R::item);
  EXPECT_EQ(ra.value.get(), v.get());
  EXPECT_EQ(rb.value.get(), v.get());
  EXPECT_EQ(a.try_recv().kind, R::empty);
}

TEST(Broadcast, WithoutReceiversNothingIsKeptAndLateSubscribersStartFresh) {
  broadcast::Sender<int> tx(4);
  auto v = item(1);
  EXPECT_EQ(tx.send(v), 0u);
  // With nobody subscribed the sender keeps no reference, so only the test's own is left.
  EXPECT_EQ(v.use_count(), 1);
  auto early = tx.subscribe();
  tx.send(item(2));
  auto late = tx.subscribe();
  tx.send(item(3));
  EXPECT_EQ(*early.try_recv().value, 2);
  EXPECT_EQ(*late.try_recv().value, 3);
  EXPECT_EQ(late.try_recv().kind, R::empty);
}

TEST(Broadcast, ASlowReceiverIsToldHowManyItLostAndGoesOnWithTheOldestHeld) {
  broadcast::Sender<int> tx(256);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 300; ++i) {
    tx.send(item(i));
    ASSERT_EQ(*fast.try_recv().value, i);  // a receiver that keeps up never lags
  }
  // The buffer holds 256 of the 300 items, so 300 - 256 = 44 are lost. The report comes once and
  // carries no item; the next receive continues with item 44.
  auto r = slow.try_recv();
  ASSERT_EQ(r.kind, R::lagged);
  EXPECT_EQ(r.lost, 44u);
  for (int i = 44; i < 300; ++i) {
    auto x = slow.try_recv();
    ASSERT_EQ(x.kind, R::item);
    ASSERT_EQ(*x.value, i);
  }
  EXPECT_EQ(slow.try_recv().kind, R::empty);
}

TEST(Broadcast, ClosedOnlyAfterTheLastSenderAndWhatIsHeld) {
  auto tx = std::make_unique<broadcast::Sender<int>>(8);
  auto rx = tx->subscribe();
  auto copy = std::make_unique<broadcast::Sender<int>>(*tx);
  tx->send(item(1));
  tx.reset();
  EXPECT_EQ(rx.try_recv().kind, R::item);
  EXPECT_EQ(rx.try_recv().kind, R::empty);  // a copy still lives
  copy->send(item(2));
  copy.reset();
  // An item still queued is delivered before the close is reported, even though no sender is left.
  EXPECT_EQ(*rx.try_recv().value, 2);
  EXPECT_EQ(rx.try_recv().kind, R::closed);
}

TEST(Broadcast, ItemsAreReleasedOnceEveryReceiverHasThemOrIsGone) {
  broadcast::Sender<int> tx(8);
  auto a = tx.subscribe();
  auto b = std::make_unique<broadcast::Receiver<int>>(tx.subscribe());
  std::weak_ptr<const int> w;
  {
    auto v = item(1);
    w = v;
    // The test gives up its own reference here, so the weak pointer shows what the broadcast alone
    // keeps alive.
    tx.send(std::move(v));
  }
  a.try_recv();
  EXPECT_FALSE(w.expired());  // b still owes it
  // Destroying a receiver releases the items it had not read yet.
  b.reset();
  EXPECT_TRUE(w.expired());
}

TEST(Broadcast, CallbackRunsAfterEachSendAndOnClose) {
  auto tx = std::make_unique<broadcast::Sender<int>>(8);
  auto rx = tx->subscribe();
  std::atomic<int> calls{0};
  rx.on_ready([&] { ++calls; });
  tx->send(item(1));
  tx->send(item(2));
  // The count is read right after the sends, so the callback must have run before send() returned.
  EXPECT_EQ(calls, 2);
  tx.reset();
  EXPECT_EQ(calls, 3);
  // Detach the callback before the counter it refers to is destroyed; calls is declared after rx
  // and goes first.
  rx.on_ready(nullptr);
}

TEST(Broadcast, RecvForWaitsForAnotherThread) {
  broadcast::Sender<int> tx(8);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)).kind, R::empty);
  std::thread t([&tx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tx.send(item(5));
  });
  // The long limit only keeps a broken wake-up from hanging the test; normally the send ends the
  // wait after about 10 ms.
  auto r = rx.recv_for(std::chrono::seconds(30));
  t.join();
  ASSERT_EQ(r.kind, R::item);
  EXPECT_EQ(*r.value, 5);
}
