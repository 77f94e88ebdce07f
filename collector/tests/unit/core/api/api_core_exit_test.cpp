// Ending the process on request: every plant's writer stores what it holds before the exit.
#include <gtest/gtest.h>

#include "core/api/api_core_test_env.hpp"
#include "core/exit_task.hpp"
#include "store/store_test_util.hpp"

namespace {

using namespace std::chrono_literals;

struct Exit : core_test::CoreEnv {
  // A plant with a running writer, registered like a started plant.
  App plant(const std::string& id) {
    auto db = (root / id / "collector.db").string();
    auto running = writer::start(db);
    EXPECT_TRUE(running.ok());
    App a = app(id, db);
    a.tx = running->tx;
    a.live = running->live;
    a.written = running->done;
    registry->rows.push_back(PlantRow{id, a.clone(), nullptr});
    return a;
  }
  // Telegrams a capture task hands over just before the exit.
  static void capture(const App& a, int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(a.tx.send(writer::Incoming{writer::Incoming::Telegram{testutil::telegram(i % 256), 1000 + i}}));
  }
  static int64_t rows(const App& a) {
    auto db = store::open_readonly(a.db);
    return db.ok() ? store::stats(*db, a.db).count : -1;
  }
};

TEST_F(Exit, DrainStoresEveryPlantsQueueAndClosesTheChannels) {
  App main = plant("one"), other = plant("two");
  capture(main, 12000);  // more than two batches
  capture(other, 3);
  EXPECT_TRUE(exit_task::drain(*registry));
  EXPECT_EQ(rows(main), 12000);
  EXPECT_EQ(rows(other), 3);
  EXPECT_FALSE(main.tx.send(writer::Incoming{writer::Incoming::Event{"info", "late"}}));
}

TEST_F(Exit, DrainStopsEachCaptureFirstAndStoresWhatItHandsOverWhenStopped) {
  App main = plant("one");
  // A capture that, told to stop, still hands over what it already received, then ends.
  std::promise<void> ended;
  Conn conn;
  conn.task = ended.get_future().share();
  conn.stop.receiver()->on_fire([&main, &ended] {
    capture(main, 5);
    ended.set_value();
  });
  main.conn->conn = std::move(conn);
  EXPECT_TRUE(exit_task::drain(*registry));
  EXPECT_EQ(rows(main), 5);
  EXPECT_FALSE(main.conn->conn.has_value());
}

TEST_F(Exit, DrainGivesUpOnAWriterThatDoesNotEnd) {
  App stuck = app("stuck");  // nobody takes from its channel
  std::promise<void> never;
  stuck.written = never.get_future().share();
  registry->rows.push_back(PlantRow{"stuck", stuck.clone(), nullptr});
  App fine = plant("fine");
  capture(fine, 5);
  // The production bound: long enough for the working writer on a busy machine, and still bounded.
  EXPECT_FALSE(exit_task::drain(*registry, 2s));
  EXPECT_EQ(rows(fine), 5);
}

TEST_F(Exit, FinishEndsWithStatusZeroAfterStoring) {
  // The child process inherits the plants; the parent reads the files afterwards.
  auto child = [this] {
    App main = plant("one");
    capture(main, 7001);
    exit_task::finish(*registry);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(rows(app("one", (root / "one" / "collector.db").string())), 7001);
}

}  // namespace
