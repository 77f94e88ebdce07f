#pragma once
// A single-value stop signal between a plant and its running capture or pull task.
// The owner's side raises it (or drops it, which the task also takes as the end); the task side
// asks it or registers a callback that runs once when it fires.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

struct StopSignal {
  // True once stop() was called or the owning side is gone.
  bool fired() const { return fired_.load(); }

  void fire() {
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lk(m_);
      if (fired_.exchange(true)) return;
      fns.swap(waiters_);
    }
    for (auto& [id, fn] : fns) fn();
  }

  // fn runs once when the signal fires (at once, on this thread, when it already has).
  // The returned id removes it again.
  uint64_t on_fire(std::function<void()> fn) {
    {
      std::lock_guard lk(m_);
      if (!fired_) {
        waiters_.emplace(++next_, std::move(fn));
        return next_;
      }
    }
    fn();
    return 0;
  }
  void forget(uint64_t id) {
    std::lock_guard lk(m_);
    waiters_.erase(id);
  }

 private:
  std::atomic<bool> fired_{false};
  std::mutex m_;
  std::map<uint64_t, std::function<void()>> waiters_;
  uint64_t next_ = 0;
};

// The owner's handle: firing on request, and on destruction (a dropped sender ends the task too).
struct StopSender {
  std::shared_ptr<StopSignal> sig = std::make_shared<StopSignal>();
  StopSender() = default;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  StopSender(StopSender&&) = default;
  StopSender& operator=(StopSender&&) = default;
  ~StopSender() {
    if (sig) sig->fire();
  }
  void stop() const { sig->fire(); }
  std::shared_ptr<StopSignal> receiver() const { return sig; }
};
