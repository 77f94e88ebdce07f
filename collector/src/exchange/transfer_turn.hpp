#pragma once
// One export or import per plant at a time: a later one waits for its turn without holding a
// thread. The turn is held by a Ticket and passes on when the last copy of it is gone.
#include <functional>
#include <memory>
#include <string>

namespace transfer {

struct TurnQueue;

class Ticket {
 public:
  Ticket() = default;
  explicit Ticket(std::shared_ptr<void> held) : held_(std::move(held)) {}
  void release() { held_.reset(); }

 private:
  std::shared_ptr<void> held_;
};

// Runs `start` with the turn of `key` (the plant database path): at once when the plant is free,
// else on the thread that ends the turn before it. `start` must not block.
void take_turn(const std::string& key, std::function<void(Ticket)> start);

}  // namespace transfer
