/*
 * Suspends coroutines in a queue while the mutex is taken. A std::mutex guards the flag and the
 * queue for short moments only; ownership passes straight from unlock() to the oldest waiter.
 */
#include "modbus/async_mutex.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace modbus {

namespace asio = boost::asio;

asio::awaitable<void> AsyncMutex::lock() {
  if (try_lock()) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        using H = decltype(handler);
        // std::function needs a copyable target and the handler can only be moved, so it is
        // shared.
        auto h = std::make_shared<H>(std::move(handler));
        std::unique_lock lk(m_);
        auto resume = [h] {
          auto ex = asio::get_associated_executor(*h);
          // Posted, so the waiter does not run inside the unlock() call that woke it.
          asio::post(ex, [h] { std::move (*h)(); });
        };
        // The owner may have unlocked since try_lock() failed; queueing without this second look
        // could wait forever.
        if (!locked_) {
          locked_ = true;
          lk.unlock();
          resume();
          return;
        }
        waiters_.push_back(std::move(resume));
      },
      asio::use_awaitable);
}

bool AsyncMutex::try_lock() {
  std::lock_guard lk(m_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lk(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();  // the mutex stays locked: it passes to this waiter
}

bool AsyncMutex::locked() const {
  std::lock_guard lk(m_);
  return locked_;
}

}  // namespace modbus
