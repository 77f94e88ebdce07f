#pragma once
// A single-ring broadcast of shared, immutable items to any number of receivers.
//
// The ring holds the last `capacity` items. Each receiver keeps its own cursor; one that falls
// more than `capacity` items behind is told how many it lost and goes on with the oldest item
// still held. The sender never waits for receivers. An item is released as soon as every receiver
// that was subscribed when it was sent has taken it (or has gone).
//
// Receivers are meant for asynchronous code: try_recv() never blocks, and a receiver may register
// a callback that senders run after each send and when the broadcast closes. The callback runs on
// the sender's thread and must not block (post work to an executor instead).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace broadcast {

constexpr size_t kDefaultCapacity = 256;

template <class T>
struct Recv {
  enum Kind { item, lagged, empty, closed };
  Kind kind = empty;
  std::shared_ptr<const T> value;  // kind == item
  uint64_t lost = 0;               // kind == lagged: items overwritten before this receiver took them
};

namespace detail {
template <class T>
struct Slot {
  std::shared_ptr<const T> value;
  uint64_t seq = UINT64_MAX;  // sequence number of the item in this slot
  size_t remaining = 0;       // receivers that have not taken it yet
};

template <class T>
struct Shared {
  explicit Shared(size_t cap) : ring(cap) {}
  std::mutex m;
  std::condition_variable cv;
  std::vector<Slot<T>> ring;
  uint64_t next_seq = 0;  // sequence number of the next item sent
  size_t senders = 1;
  size_t receivers = 0;
  uint64_t next_receiver_id = 0;
  std::map<uint64_t, std::shared_ptr<const std::function<void()>>> notify;

  std::vector<std::shared_ptr<const std::function<void()>>> callbacks() {
    std::vector<std::shared_ptr<const std::function<void()>>> out;
    out.reserve(notify.size());
    for (auto& [id, fn] : notify) out.push_back(fn);
    return out;
  }
};

inline void run_all(const std::vector<std::shared_ptr<const std::function<void()>>>& fns) {
  for (const auto& fn : fns) (*fn)();
}
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(size_t capacity = kDefaultCapacity)
      : s_(std::make_shared<detail::Shared<T>>(capacity == 0 ? 1 : capacity)) {}
  Sender(const Sender& o) : s_(o.s_) {
    std::lock_guard lk(s_->m);
    ++s_->senders;
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    std::vector<std::shared_ptr<const std::function<void()>>> fns;
    {
      std::lock_guard lk(s_->m);
      if (--s_->senders == 0) fns = s_->callbacks();
    }
    s_->cv.notify_all();
    detail::run_all(fns);
  }

  // Sends one item to every current receiver; returns how many there were. With none, the item
  // is not kept.
  size_t send(std::shared_ptr<const T> value) const {
    std::vector<std::shared_ptr<const std::function<void()>>> fns;
    size_t n = 0;
    {
      std::lock_guard lk(s_->m);
      n = s_->receivers;
      if (n == 0) return 0;
      auto& slot = s_->ring[s_->next_seq % s_->ring.size()];
      slot.value = std::move(value);
      slot.seq = s_->next_seq++;
      slot.remaining = n;
      fns = s_->callbacks();
    }
    s_->cv.notify_all();
    detail::run_all(fns);
    return n;
  }

  // A new receiver that gets every item sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(s_); }

  size_t receiver_count() const {
    std::lock_guard lk(s_->m);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_), id_(o.id_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(next_, o.next_);
    std::swap(id_, o.id_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    --s_->receivers;
    s_->notify.erase(id_);
    // Release the items this receiver still owed.
    for (uint64_t q = next_; q < s_->next_seq; ++q) {
      auto& slot = s_->ring[q % s_->ring.size()];
      if (slot.seq == q && slot.remaining > 0 && --slot.remaining == 0) slot.value.reset();
    }
  }

  // Never waits: the next item, a lag report, empty, or closed (all senders gone, nothing left).
  Recv<T> try_recv() {
    std::lock_guard lk(s_->m);
    return take();
  }

  // Waits up to the timeout for something other than empty.
  Recv<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(s_->m);
    Recv<T> r;
    s_->cv.wait_for(lk, timeout, [&] {
      r = take();
      return r.kind != Recv<T>::empty;
    });
    return r;
  }

  // fn runs on the sender's thread after every send and once when the last sender is gone.
  // It must not block and must not destroy this receiver. Replaces an earlier callback.
  void on_ready(std::function<void()> fn) {
    std::lock_guard lk(s_->m);
    if (fn)
      s_->notify[id_] = std::make_shared<const std::function<void()>>(std::move(fn));
    else
      s_->notify.erase(id_);
  }

 private:
  friend class Sender<T>;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {
    std::lock_guard lk(s_->m);
    ++s_->receivers;
    next_ = s_->next_seq;
    id_ = s_->next_receiver_id++;
  }

  Recv<T> take() {
    Recv<T> r;
    const uint64_t cap = s_->ring.size();
    const uint64_t head = s_->next_seq;
    if (head - next_ > cap) {
      r.kind = Recv<T>::lagged;
      r.lost = head - cap - next_;
      next_ = head - cap;
      return r;
    }
    if (next_ < head) {
      auto& slot = s_->ring[next_ % cap];
      r.kind = Recv<T>::item;
      r.value = slot.value;
      if (--slot.remaining == 0) slot.value.reset();
      ++next_;
      return r;
    }
    r.kind = s_->senders == 0 ? Recv<T>::closed : Recv<T>::empty;
    return r;
  }

  std::shared_ptr<detail::Shared<T>> s_;
  uint64_t next_ = 0;
  uint64_t id_ = 0;
};

}  // namespace broadcast
