#pragma once
// Pacing of login attempts per peer address, so that guessing over many parallel connections is
// as slow as guessing over one. A peer may make `burst` attempts at once; after that each further
// attempt waits for its slot, one per `interval`, so the wait grows with every attempt queued
// behind it. Nothing is ever refused: another address (the owner's) is not slowed at all.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/http.hpp"

namespace guard {

struct LoginPacing {
  unsigned burst = 5;                       // attempts a peer may make without waiting
  std::chrono::milliseconds interval{500};  // then one attempt per interval
  size_t max_peers = 65536;                 // addresses remembered at most
};

// The address a peer's attempts are counted under: an IPv4 address (mapped forms included) as
// text, an IPv6 address by its /64 prefix (one machine usually holds a whole /64).
std::string attempt_key(const http::Peer& peer);

class LoginThrottle {
 public:
  using Time = std::chrono::steady_clock::time_point;
  explicit LoginThrottle(LoginPacing pacing = {}) : pacing_(pacing) {}

  struct Slot {
    std::chrono::milliseconds wait{0};  // how long the attempt waits before its password is compared
    bool burst_began = false;           // the first attempt of this peer that had to wait
  };
  // Takes the next slot of the peer for an attempt made at `now`.
  Slot take(const std::string& key, Time now);
  // A right password: the peer's earlier attempts no longer count.
  void forgive(const std::string& key);

 private:
  struct Entry {
    Time next;             // the time at which the peer's bucket is full again
    bool waiting = false;  // an attempt had to wait since the bucket was last full
  };
  LoginPacing pacing_;
  std::mutex m_;
  std::unordered_map<std::string, Entry> peers_;
};

}  // namespace guard
