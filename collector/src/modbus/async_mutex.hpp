#pragma once
// A mutex for coroutines: lock() suspends the coroutine instead of blocking its thread, and
// try_lock() takes it only when it is free. Waiters get it in the order they asked.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>

namespace modbus {

class AsyncMutex {
 public:
  boost::asio::awaitable<void> lock();
  bool try_lock();
  // Hands the mutex to the next waiter (resumed on its own executor), or frees it.
  void unlock();
  bool locked() const;

 private:
  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// Unlocks on every way out of a scope.
class Unlock {
 public:
  explicit Unlock(AsyncMutex& m) : m_(&m) {}
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;
  ~Unlock() { m_->unlock(); }

 private:
  AsyncMutex* m_;
};

}  // namespace modbus
