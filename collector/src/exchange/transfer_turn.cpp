/*
 * Runs one piece of work per key at a time, in order of arrival. take_turn starts it or queues it;
 * the end of the last Ticket copy calls pass_on, which starts the next or drops the key.
 */
#include "exchange/transfer_turn.hpp"

#include <deque>
#include <map>
#include <mutex>

namespace transfer {
namespace {

struct Queue {
  bool busy = false;
  std::deque<std::function<void(Ticket)>> waiting;
};

std::mutex m;
std::map<std::string, Queue> queues;  // only plants with a turn running or waiting

void pass_on(const std::string& key);

Ticket ticket(const std::string& key) {
  // A shared_ptr runs its deleter even for a null pointer.
  return Ticket(std::shared_ptr<void>(nullptr, [key](void*) { pass_on(key); }));
}

void pass_on(const std::string& key) {
  std::function<void(Ticket)> next;
  {
    std::lock_guard lk(m);
    auto it = queues.find(key);
    if (it == queues.end()) return;
    if (it->second.waiting.empty()) {
      queues.erase(it);
      return;
    }
    next = std::move(it->second.waiting.front());
    it->second.waiting.pop_front();
  }
  // Called outside the lock, since next may drop its ticket at once and re-enter pass_on.
  next(ticket(key));
}

}  // namespace

void take_turn(const std::string& key, std::function<void(Ticket)> start) {
  {
    std::lock_guard lk(m);
    auto& q = queues[key];
    if (q.busy) {
      q.waiting.push_back(std::move(start));
      return;
    }
    q.busy = true;
  }
  start(ticket(key));
}

}  // namespace transfer
