// The swap of an unpacked archive under the writer's handshake, and the backup folders it fills.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "exchange/transfer_swap.hpp"
#include "exchange/transfer_turn.hpp"
#include "store/store_test_util.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The stream is a temporary, so it is flushed and closed when the statement ends and the next step
// finds the whole file.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
// A missing file reads as an empty string, so a lost file shows up as a failed comparison and not
// as an exception.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The live folder and the archive share only collector.db. The -wal file and notes.json exist only
// on the old side, project.json only on the new one, so each case of the swap occurs. dir must
// stay the first member because db and tmp are built from it.
struct Swap : ::testing::Test {
  testutil::TempDir dir;
  fs::path db = dir / "collector.db";
  fs::path tmp = dir / "import-tmp";
  void SetUp() override {
    write(db, "old db");
    write(dir / "collector.db-wal", "old wal");
    write(dir / "notes.json", "old notes");
    fs::create_directories(tmp);
    write(tmp / "collector.db", "new db");
    write(tmp / "project.json", "new project");
  }
};

TEST_F(Swap, MovesWhatExistsIntoANewBackupFolderAndTheArchiveInPlace) {
  auto backup = transfer::swap_in(tmp, db);
  ASSERT_TRUE(backup) << backup.error().chain();
  EXPECT_EQ(backup->parent_path(), dir / "Sicherungen");
  EXPECT_EQ(backup->filename().string().rfind("vor Import ", 0), 0u);
  EXPECT_EQ(read(db), "new db");
  EXPECT_EQ(read(dir / "project.json"), "new project");
  EXPECT_FALSE(fs::exists(dir / "notes.json"));  // the archive had none
  EXPECT_FALSE(fs::exists(dir / "collector.db-wal"));
  EXPECT_FALSE(fs::exists(tmp));
  // Directory iteration has no fixed order, hence the set. project.json is absent from it because
  // the live folder had none to move.
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(*backup)) kept.insert(e.path().filename().string());
  EXPECT_EQ(kept, (std::set<std::string>{"collector.db", "collector.db-wal", "notes.json"}));
  EXPECT_EQ(read(*backup / "collector.db"), "old db");
}

TEST_F(Swap, ABackupFolderNameThatExistsGetsACounter) {
  std::vector<fs::path> made;
  // The same time stamp is passed each time, so only the counter can tell the folders apart. It
  // starts at 2, on the second call.
  for (int i = 0; i < 3; ++i) {
    auto f = transfer::backup_folder(db, "2025-03-01 14.22.05");
    ASSERT_TRUE(f);
    made.push_back(*f);
  }
  EXPECT_EQ(made[0].filename(), "vor Import 2025-03-01 14.22.05");
  EXPECT_EQ(made[1].filename(), "vor Import 2025-03-01 14.22.05 (2)");
  EXPECT_EQ(made[2].filename(), "vor Import 2025-03-01 14.22.05 (3)");
}

// The writer's side of the handshake, played by the test.
TEST_F(Swap, HandshakeOutcomes) {
  // No writer: nothing is moved.
  {
    // The receiver is moved into a block of its own and dies there, while tx stays usable.
    auto [tx, rx] = channel::make<writer::Incoming>();
    { auto gone = std::move(rx); }
    auto r = transfer::swap_with_writer(tx, tmp, db, 50ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Collector nicht bereit");
    EXPECT_EQ(read(db), "old db");
  }
  // A writer that never lets go: the swap gives up, moves nothing and still lets it go on.
  {
    auto [tx, rx] = channel::make<writer::Incoming>();
    // rx is alive but nobody reads it, so the request stays queued until the 50 ms are over.
    auto r = transfer::swap_with_writer(tx, tmp, db, 50ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Import fehlgeschlagen: Die Aufzeichnung hat die Datenbank nicht freigegeben");
    EXPECT_EQ(read(db), "old db");
    auto item = rx.try_recv();
    ASSERT_TRUE(item);
    auto& reopen = std::get<writer::Incoming::Reopen>(item->item);
    // A writer that takes the request late would block on resume for good if the timed-out swap
    // had not completed it. Waiting 0s only polls.
    EXPECT_EQ(reopen.resume.wait_for(0s), std::future_status::ready);
  }
  // A writer that closes: swapped, then resumed.
  {
    auto [tx, rx] = channel::make<writer::Incoming>();
    std::thread w([&rx] {
      auto item = rx.recv();
      auto& reopen = std::get<writer::Incoming::Reopen>(item->item);
      // The order matters: the swap waits for closed before it moves files, and resume comes only
      // after that.
      reopen.closed.set_value();
      reopen.resume.get();
    });
    auto r = transfer::swap_with_writer(tx, tmp, db, 10s);
    // Joined before the assertion, since a failing ASSERT returns at once and destroying a
    // joinable thread ends the process.
    w.join();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(read(db), "new db");
  }
}

TEST(TransferTurn, OnePerPlantTheNextWaitsOthersRunAtOnce) {
  std::vector<std::string> order;
  std::optional<transfer::Ticket> held;
  transfer::take_turn("/p/a.db", [&](transfer::Ticket t) {
    order.push_back("a1");
    // Moving the ticket out of the callback keeps the turn for a.db taken after the callback has
    // returned, so a2 has to wait.
    held = std::move(t);
  });
  transfer::take_turn("/p/a.db", [&](transfer::Ticket) { order.push_back("a2"); });
  transfer::take_turn("/p/b.db", [&](transfer::Ticket) { order.push_back("b1"); });
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1"}));
  // Giving up the ticket runs a2 within this call; the next line checks without waiting.
  held.reset();
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2"}));
  // The ticket of a2 died with its callback, so a.db is free again and a3 runs at once.
  transfer::take_turn("/p/a.db", [&](transfer::Ticket) { order.push_back("a3"); });
  EXPECT_EQ(order.back(), "a3");
}

}  // namespace
