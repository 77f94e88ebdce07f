#pragma once
// A multi-producer, single-consumer queue that counts its senders, bounded in bytes.
//
// Every copy of a Sender counts; when the last one is gone (or any holder calls close()),
// the receiver takes what is still queued and then learns that the channel is closed.
// When the receiver is gone, every send fails. Sending never blocks: an item that would take the
// queue past its byte bound is refused and handed to the bound's `refused` hook instead.
#include <atomic>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace channel {

// The byte bound of a channel. Items count from the send until the receiver takes them out.
template <class T>
struct Bound {
  size_t max_bytes = std::numeric_limits<size_t>::max();
  // Bytes one queued item holds (its own size and what it owns). An item of cost 0 is always
  // taken. Must give the same value at the send and at the receive.
  std::function<size_t(const T&)> cost;
  // Sees every item refused for the bound (on the sender's thread, under the channel's lock).
  std::function<void(const T&)> refused;
};

namespace detail {
template <class T>
struct Shared {
  explicit Shared(Bound<T> b) : bound(std::move(b)) {}
  const Bound<T> bound;
  std::atomic<size_t> bytes{0};  // queued bytes: added under the lock, taken off by the receiver
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 1;
  bool closed = false;          // last sender gone or close() called
  bool receiver_alive = true;
  size_t wake_at = 0;           // the receiver sleeps until this many items are queued (0: awake)
  size_t taken_local = 0;       // items the receiver already moved to its own buffer
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item. False when the channel is closed or its receiver is gone, or the item does not
  // fit the byte bound (the item is dropped; only the last case reaches the bound's hook).
  bool send(T item) const {
    if (!s_) return false;
    bool wake = false;
    const size_t cost = s_->bound.cost ? s_->bound.cost(item) : 0;
    {
      std::lock_guard lk(s_->m);
      if (s_->closed || !s_->receiver_alive) return false;
      if (cost > 0 && cost > s_->bound.max_bytes - std::min(s_->bound.max_bytes, s_->bytes.load())) {
        if (s_->bound.refused) s_->bound.refused(item);
        return false;
      }
      s_->bytes += cost;
      s_->queue.push_back(std::move(item));
      wake = s_->wake_at != 0 && s_->queue.size() + s_->taken_local >= s_->wake_at;
    }
    if (wake) s_->cv.notify_one();
    return true;
  }

  // Closes the channel for every sender; the receiver still takes what is queued.
  void close() const {
    if (!s_) return;
    {
      std::lock_guard lk(s_->m);
      s_->closed = true;
    }
    s_->cv.notify_one();
  }

  // True while the receiver exists and the channel is open.
  bool is_open() const {
    if (!s_) return false;
    std::lock_guard lk(s_->m);
    return !s_->closed && s_->receiver_alive;
  }

 private:
  void release() {
    if (!s_) return;
    bool last = false;
    {
      std::lock_guard lk(s_->m);
      last = --s_->senders == 0;
      if (last) s_->closed = true;
    }
    if (last) s_->cv.notify_one();
    s_.reset();
  }
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
    }
  }

  // Waits for the next item; nothing once the channel is closed and empty.
  std::optional<T> recv() {
    if (local_.empty()) {
      std::unique_lock lk(s_->m);
      s_->wake_at = 1;
      s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->closed; });
      s_->wake_at = 0;
      refill(lk);
    }
    return pop_local();
  }

  // The next item if one is queued; never waits.
  std::optional<T> try_recv() {
    if (local_.empty()) {
      std::unique_lock lk(s_->m);
      refill(lk);
    }
    return pop_local();
  }

  // Waits until at least n items are queued, the channel is closed, or the deadline passes.
  void wait_until(std::chrono::steady_clock::time_point deadline, size_t n) {
    if (local_.size() >= n) return;
    std::unique_lock lk(s_->m);
    s_->taken_local = local_.size();
    s_->wake_at = n;
    s_->cv.wait_until(lk, deadline,
                      [&] { return s_->closed || s_->queue.size() + local_.size() >= n; });
    s_->wake_at = 0;
  }

  // Closed by its senders (items may still be queued).
  bool is_closed() {
    std::lock_guard lk(s_->m);
    return s_->closed;
  }

  // Closed by its senders and nothing left to take.
  bool is_done() {
    if (!local_.empty()) return false;
    std::lock_guard lk(s_->m);
    return s_->closed && s_->queue.empty();
  }

  size_t queued() {
    std::lock_guard lk(s_->m);
    return s_->queue.size() + local_.size();
  }

  // Bytes of the items sent and not yet taken (those in the receiver's own buffer included).
  size_t queued_bytes() const { return s_->bytes.load(); }

 private:
  // Moves everything queued into the receiver's own buffer with one lock.
  void refill(std::unique_lock<std::mutex>&) {
    local_.swap(s_->queue);
  }
  std::optional<T> pop_local() {
    if (local_.empty()) return std::nullopt;
    std::optional<T> v(std::move(local_.front()));
    local_.pop_front();
    if (s_->bound.cost) s_->bytes -= s_->bound.cost(*v);
    return v;
  }

  std::shared_ptr<detail::Shared<T>> s_;
  std::deque<T> local_;  // only the receiver's thread touches it
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make(Bound<T> bound = {}) {
  auto s = std::make_shared<detail::Shared<T>>(std::move(bound));
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace channel
