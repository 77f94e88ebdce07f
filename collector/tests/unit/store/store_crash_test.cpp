// A writer killed with SIGKILL in the middle of its work loses at most the batch it had not yet
// committed; the database opens afterwards and passes SQLite's integrity check.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "store/store.hpp"
#include "store/store_test_util.hpp"

extern char** environ;

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn_child(const std::string& db) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  const char* prog = BV_STORE_CRASH_CHILD;
  char* argv[] = {const_cast<char*>(prog), const_cast<char*>(db.c_str()), nullptr};
  Child c;
  if (posix_spawn(&c.pid, prog, &fa, nullptr, argv, environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  c.out = fds[0];
  return c;
}

// Reads "committed N" lines until `batches` have been reported; returns the last N (0: none).
int64_t read_commits(int fd, int batches) {
  std::string buf;
  int64_t last = 0;
  int seen = 0;
  while (seen < batches) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line.rfind("committed ", 0) == 0) {
        last = std::stoll(line.substr(10));
        ++seen;
      }
    }
  }
  return last;
}

}  // namespace

TEST(StoreCrash, SigkillLosesAtMostTheUncommittedBatch) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testutil::TempDir dir;
    auto path = (dir / "collector.db").string();
    Child c = spawn_child(path);
    ASSERT_GT(c.pid, 0);
    int64_t committed = read_commits(c.out, 5 + 10 * round);
    // Somewhere inside the next gathering or writing of a batch.
    std::this_thread::sleep_for(std::chrono::microseconds(std::random_device()() % 8000));
    kill(c.pid, SIGKILL);
    int status = 0;
    waitpid(c.pid, &status, 0);
    close(c.out);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GT(committed, 0);

    auto db = store::open(path);
    ASSERT_TRUE(db.ok()) << db.error().chain();
    EXPECT_EQ(testutil::scalar(db->raw(), "PRAGMA integrity_check"), "ok");
    int64_t rows = testutil::count(db->raw(), "telegrams");
    EXPECT_GE(rows, committed);  // everything reported as committed is there
    // ... and nothing else is wrong: ids 1..rows without holes, each with its own time.
    EXPECT_EQ(testutil::scalar(db->raw(), "SELECT COALESCE(MAX(id),0) FROM telegrams"), std::to_string(rows));
    EXPECT_EQ(testutil::count(db->raw(), "telegrams WHERE ts != id - 1 OR dst != (id - 1) % 65536"), 0);
  }
}
