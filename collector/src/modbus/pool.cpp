#include "modbus/pool.hpp"

#include "http/rt_asio.hpp"

namespace modbus {

Clock steady_clock() {
  return Clock{[] { return steady::now(); }};
}

void Link::close() {
  if (!stream) return;
  boost::system::error_code ignored;
  stream->shutdown(tcp::socket::shutdown_both, ignored);
  stream->close(ignored);
  stream.reset();
}

std::shared_ptr<Link> Pool::link(const std::string& key) {
  std::lock_guard lk(m_);
  auto& l = links_[key];
  if (!l) {
    l = std::make_shared<Link>(asio::make_strand(io_));
    l->last_use = clock_.now();
  }
  return l;
}

void Pool::sweep() {
  std::vector<std::shared_ptr<Link>> all;
  {
    std::lock_guard lk(m_);
    all.reserve(links_.size());
    for (const auto& [key, l] : links_) all.push_back(l);
  }
  const auto now = clock_.now();
  for (const auto& l : all) {
    if (!l->lock.try_lock()) continue;  // a read holds it
    if (l->stream && now - l->last_use > timings_.idle) l->close();
    l->lock.unlock();
  }
  all.clear();
  // A link that only the map holds cannot be taken by a read while the map is locked.
  std::lock_guard lk(m_);
  for (auto it = links_.begin(); it != links_.end();) {
    auto& l = it->second;
    bool drop = false;
    if (l.use_count() == 1 && l->lock.try_lock()) {
      drop = !l->stream;
      l->lock.unlock();
    }
    it = drop ? links_.erase(it) : std::next(it);
  }
}

size_t Pool::size() const {
  std::lock_guard lk(m_);
  return links_.size();
}

namespace {

void cleanup(Pool& p) {
  rt::after(p.timings().sweep, [&p] {
    // The pass may close sockets of another strand's link: it holds that link's lock, so no read
    // runs on it meanwhile.
    p.sweep();
    cleanup(p);
  });
}

}  // namespace

Pool& pool() {
  static Pool* p = [] {
    auto* made = new Pool(rt::io(), timings(), steady_clock());  // lives until the process ends
    cleanup(*made);
    return made;
  }();
  return *p;
}

}  // namespace modbus
