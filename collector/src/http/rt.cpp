/*
 * Holds one io_context and an eight-thread pool in a Runtime built on first use. Posted and timed
 * work queues on the io_context and runs only once start() has launched its threads; blocking work
 * goes to the pool, which needs no start(). stop() merely sets the flag wait() sleeps on: io
 * threads and pool keep running.
 */
#include "http/rt.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/rt_asio.hpp"

#include <spdlog/spdlog.h>

namespace rt {
namespace {
namespace asio = boost::asio;

struct Runtime {
  asio::io_context io;
  asio::thread_pool pool{8};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::once_flag started;
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
};

Runtime& runtime() {
  static Runtime* r = new Runtime();  // never destroyed: detached threads may outlive main
  return *r;
}
}  // namespace

asio::io_context& io() { return runtime().io; }
asio::thread_pool& pool() { return runtime().pool; }

void start(unsigned n) {
  auto& r = runtime();
  std::call_once(r.started, [&] {
    // hardware_concurrency() may return 0 when unknown; max keeps at least one thread.
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    // Without this guard run() would return as soon as no work was pending, ending the threads.
    r.work.emplace(r.io.get_executor());
    for (unsigned i = 0; i < n; ++i) {
      r.threads.emplace_back([&r] { r.io.run(); });
      r.threads.back().detach();
    }
  });
}

// A task that throws ends only itself: whatever it held (a request's reply answers 500 when it is
// dropped unanswered) is released, and the collector goes on.
void blocking(std::function<void()> fn) {
  asio::post(runtime().pool, [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      spdlog::error("Hintergrundaufgabe abgebrochen: {}", e.what());
    }
  });
}

void post(std::function<void()> fn) { asio::post(runtime().io, std::move(fn)); }

void after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto t = std::make_shared<asio::steady_timer>(runtime().io, delay);
  // The handler holds t because destroying the timer would cancel the wait and run fn early.
  t->async_wait([t, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
}

void wait() {
  auto& r = runtime();
  std::unique_lock lk(r.m);
  // The predicate returns at once if stop() came first.
  r.cv.wait(lk, [&] { return r.stopped; });
}

void stop() {
  auto& r = runtime();
  {
    std::lock_guard lk(r.m);
    r.stopped = true;
  }
  r.cv.notify_all();
}

}  // namespace rt
