#pragma once
// Inside the capture client: the task's context, one connection's socket with its bounded waits,
// and the two kinds of connection. Only the tunnel_*.cpp files include this header.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "knxip/knxip.hpp"
#include "knx/tunnel.hpp"

namespace tunnel::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Strand = asio::strand<asio::io_context::executor_type>;
using steady = std::chrono::steady_clock;

// One connection's socket (non-blocking), its receive buffer and the timer that bounds a wait.
// Everything here is used on the task's strand only.
struct Link {
  explicit Link(const Strand& ex) : sock(ex), timer(ex) {}
  udp::socket sock;
  asio::steady_timer timer;
  std::array<uint8_t, 1024> buf{};
  udp::endpoint from;      // sender of the last datagram
  steady::time_point armed{};  // deadline the timer is set to (none: not armed)
  bool waiting = false;        // a wait for the socket is under way
  bool timed_out = false;
  // While set, a stop cancels the wait (not during the connect phase and the closing wait).
  std::shared_ptr<StopSignal> stop_watch;
  unsigned burst = 0;      // datagrams taken without giving the strand away

  // Ends the connection's socket and its pending waits.
  void close() {
    boost::system::error_code ec;
    timer.cancel();
    sock.close(ec);
  }
};

struct Recv {
  enum Kind { datagram, timeout, woken, error };
  Kind kind = timeout;
  size_t n = 0;
  boost::system::error_code ec;
};

// The next datagram into link->buf (sender in link->from), or the deadline passing, or a wake-up
// (the socket's waits were cancelled by a stop), or a receive error.
asio::awaitable<Recv> receive_until(std::shared_ptr<Link> link, steady::time_point deadline);

// The next due time of a periodic timer: one period on, or one period from now when it fell behind.
inline steady::time_point advance(steady::time_point due, steady::duration period, steady::time_point now) {
  due += period;
  return due <= now ? now + period : due;
}

// Asks for room for bursts while the strand is busy elsewhere (4 MiB; the system may grant
// less, which is no reason to give up). Every capture socket asks for the same.
void ask_receive_buffer(udp::socket& sock);

// Sends one datagram; the error, if any.
boost::system::error_code send(Link& link, const knxip::Bytes& datagram, const udp::endpoint& to);

Failure os_failure(const boost::system::error_code& ec);
// A receive error that only reports an earlier datagram's fate and is skipped.
bool is_reset(const boost::system::error_code& ec);

// The trimmed host as an IPv4 address, when it is one (at most 15 characters, dotted form).
std::optional<asio::ip::address_v4> parse_host(const std::string& host);

// The state of one capture task.
struct Task {
  Task(IfaceConfig c, std::shared_ptr<SharedStatus> st, writer::CaptureSender t,
       std::shared_ptr<StopSignal> s, Options o, const Strand& ex)
      : cfg(std::move(c)), status(std::move(st)), tx(std::move(t)), stop(std::move(s)),
        opt(std::move(o)), strand(ex), pause(ex) {}

  IfaceConfig cfg;
  std::shared_ptr<SharedStatus> status;
  writer::CaptureSender tx;
  std::shared_ptr<StopSignal> stop;
  Options opt;
  Strand strand;
  asio::steady_timer pause;     // back-off wait
  std::shared_ptr<Link> link;   // the running connection
  uint64_t gen = 0;             // status generation of this task
  uint8_t layer = knxip::LAYER_BUSMONITOR;

  bool stopped() const { return stop->fired(); }
  template <class F>
  void update(F&& change) {
    set_owned(*status, gen, std::forward<F>(change));
  }
  void event(std::string kind, std::string text) const;
  // A cEMI frame taken off the network: an acknowledgement or a telegram for the writer.
  // `drop_confirmations` drops L_Data.con frames (tunnel); the capture time is taken here.
  void capture(knxip::ByteView cemi, bool drop_confirmations);
  // The sleep test of a tick: a wall-clock step beyond the gap sends the "gap" event and gives
  // the failure that ends the connection. `last_wall_us` moves to now.
  std::optional<Failure> sleep_test(int64_t& last_wall_us) const;
};

// How one connection ended: nothing for the stop, else the failure; `connected` when it had
// been established.
struct Ended {
  std::optional<Failure> failure;
  bool connected = false;
};

asio::awaitable<Ended> tunnel_session(std::shared_ptr<Task> task);
asio::awaitable<Ended> routing_session(std::shared_ptr<Task> task);

}  // namespace tunnel::detail
