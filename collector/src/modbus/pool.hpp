#pragma once
// The process-wide pool of Modbus TCP connections, one link per "host:port" key, and its cleanup.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modbus/async_mutex.hpp"
#include "modbus/modbus.hpp"

namespace modbus {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using steady = std::chrono::steady_clock;

// Monotonic time of the pool's idle test; tests replace it.
struct Clock {
  std::function<steady::time_point()> now;
};
Clock steady_clock();

// One pooled connection. Everything but `lock` is used only by the holder of `lock`, on `strand`.
struct Link {
  explicit Link(Strand s) : strand(s), timer(s) {}
  Strand strand;
  AsyncMutex lock;
  std::optional<tcp::socket> stream;  // none: not connected
  steady::time_point last_use{};      // set when a read takes the link
  uint16_t transaction_id = 0;        // incremented before each request
  // The deadline of the running connect or transaction.
  asio::steady_timer timer;
  uint64_t epoch = 0;                 // a timer firing after its wait has ended finds another epoch
  bool expired = false;

  void close();  // closes and drops the stream
};

class Pool {
 public:
  Pool(asio::io_context& io, Timings t, Clock c) : io_(io), timings_(t), clock_(std::move(c)) {}

  // The link of the key, made (without a stream) when there is none.
  std::shared_ptr<Link> link(const std::string& key);
  // One cleanup pass: closes the stream of every free link idle for longer than timings.idle,
  // then drops free links without a stream that no read holds. Links in use are left alone.
  void sweep();
  size_t size() const;

  const Timings& timings() const { return timings_; }
  steady::time_point now() const { return clock_.now(); }

 private:
  asio::io_context& io_;
  Timings timings_;
  Clock clock_;
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Link>> links_;
};

// The process's pool, made on first use; its cleanup runs every timings().sweep from then on.
Pool& pool();

}  // namespace modbus
