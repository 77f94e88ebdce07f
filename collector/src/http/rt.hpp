#pragma once
// The process runtime: one io_context run by one thread per core, a blocking pool beside it,
// and timers. Modules that need sockets include rt_asio.hpp; everything else stays free of Asio.
#include <chrono>
#include <functional>

namespace rt {

// Starts the io threads (n = 0: one per core) and the blocking pool. Idempotent.
void start(unsigned n_threads = 0);
// Runs fn on the blocking pool (SQLite reads, file moves). Never on an io thread.
void blocking(std::function<void()> fn);
// Runs fn on an io thread.
void post(std::function<void()> fn);
// Runs fn on an io thread after the delay (a timer, never a sleep).
void after(std::chrono::milliseconds delay, std::function<void()> fn);
// Blocks the calling (main) thread until stop() is called.
void wait();
void stop();

}  // namespace rt
