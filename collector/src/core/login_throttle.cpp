#include "core/login_throttle.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace guard {

std::string attempt_key(const http::Peer& peer) {
  const auto& b = peer.bytes;
  char text[INET6_ADDRSTRLEN] = {};
  bool mapped = peer.v6 && std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                b[10] == 0xff && b[11] == 0xff;
  if (!peer.v6 || mapped) {
    inet_ntop(AF_INET, b.data() + (mapped ? 12 : 0), text, sizeof text);
    return text;
  }
  std::array<uint8_t, 16> prefix{};
  std::copy(b.begin(), b.begin() + 8, prefix.begin());
  inet_ntop(AF_INET6, prefix.data(), text, sizeof text);
  return std::string(text) + "/64";
}

// The bucket as a schedule: `next` is when the peer's bucket is full again; each attempt moves
// it on by one interval, and an attempt waits while `next` lies more than burst-1 intervals ahead.
LoginThrottle::Slot LoginThrottle::take(const std::string& key, Time now) {
  std::lock_guard lk(m_);
  if (peers_.size() >= pacing_.max_peers && !peers_.contains(key)) {
    std::erase_if(peers_, [now](const auto& kv) { return kv.second.next <= now; });
  }
  // Past the limit every further address shares one bucket: memory stays bounded, and the
  // addresses already known (the owner's among them) keep their own.
  std::string k = key;
  if (peers_.size() >= pacing_.max_peers && !peers_.contains(key)) k.clear();
  auto it = peers_.try_emplace(k, Entry{now, false}).first;
  Entry& e = it->second;
  if (e.next <= now) {
    e.next = now;
    e.waiting = false;
  }
  const auto tolerance = pacing_.interval * (pacing_.burst > 0 ? pacing_.burst - 1 : 0);
  Time start = std::max(now, e.next - tolerance);
  e.next = std::max(e.next, now) + pacing_.interval;
  Slot slot;
  slot.wait = std::chrono::ceil<std::chrono::milliseconds>(start - now);
  if (slot.wait.count() > 0 && !e.waiting) {
    e.waiting = true;
    slot.burst_began = true;
  }
  return slot;
}

void LoginThrottle::forgive(const std::string& key) {
  std::lock_guard lk(m_);
  peers_.erase(key);
}

}  // namespace guard
