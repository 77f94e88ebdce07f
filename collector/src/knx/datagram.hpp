#pragma once
// A UDP socket on a strand with waits bounded by a deadline, for the short KNXnet/IP exchanges
// that run as coroutines (sending tunnel, discovery).
//
// Callers keep the result of a co_await in a variable before testing it: GCC 12 miscompiles a
// co_await inside an if-condition whose operands are temporaries (the frame is corrupted).
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "knxip/knxip.hpp"

namespace datagram {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Strand = asio::strand<asio::io_context::executor_type>;
using steady = std::chrono::steady_clock;

// The socket (non-blocking once opened through open_v4), its receive buffer and the timer that
// bounds a wait. Used on its strand only.
struct Sock {
  explicit Sock(const Strand& ex) : sock(ex), timer(ex) {}
  udp::socket sock;
  asio::steady_timer timer;
  std::array<uint8_t, 1024> buf{};
  udp::endpoint from;  // sender of the last datagram
  uint64_t epoch = 0;  // a timer firing after its wait has ended finds another epoch
  bool timed_out = false;
};

// A new strand on the runtime's io_context.
Strand strand();

// Opens a non-blocking IPv4 socket bound to ip:0.
boost::system::error_code open_v4(Sock& s, const asio::ip::address_v4& ip);

struct Got {
  enum Kind { datagram, timeout, error } kind = timeout;
  size_t n = 0;
  boost::system::error_code ec;
  knxip::ByteView bytes(const Sock& s) const { return knxip::ByteView(s.buf.data(), n); }
};

// The next datagram into s->buf (sender in s->from), or the deadline passing, or a receive
// error. A datagram already waiting is taken even when the deadline has passed.
asio::awaitable<Got> receive_until(std::shared_ptr<Sock> s, steady::time_point deadline);

// Sends one datagram; the error, if any.
asio::awaitable<boost::system::error_code> send_to(std::shared_ptr<Sock> s, knxip::Bytes datagram, udp::endpoint to);

// Waits on the strand's timer (never a sleep).
asio::awaitable<void> pause(std::shared_ptr<Sock> s, std::chrono::milliseconds d);

knxip::Endpoint endpoint(const udp::endpoint& ep);  // IPv4 only
udp::endpoint endpoint(const knxip::Endpoint& ep);

}  // namespace datagram
