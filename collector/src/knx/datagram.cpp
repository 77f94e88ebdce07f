/*
 * Coroutine helpers for UDP exchanges, built around one `Sock` whose socket and timer work
 * together. `receive_until` tries a read first and waits only when nothing is there, with the
 * timer cancelling the socket at the deadline. `pause` uses the same timer, so it must not overlap
 * a receive on the same `Sock`.
 */
#include "knx/datagram.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/rt_asio.hpp"

namespace datagram {

Strand strand() { return asio::make_strand(rt::io()); }

boost::system::error_code open_v4(Sock& s, const asio::ip::address_v4& ip) {
  boost::system::error_code ec;
  s.sock.open(udp::v4(), ec);
  if (!ec) s.sock.non_blocking(true, ec);
  if (!ec) s.sock.bind(udp::endpoint(ip, 0), ec);
  return ec;
}

asio::awaitable<Got> receive_until(std::shared_ptr<Sock> s, steady::time_point deadline) {
  for (;;) {
    boost::system::error_code ec;
    const size_t n = s->sock.receive_from(asio::buffer(s->buf), s->from, 0, ec);
    if (!ec) co_return Got{Got::datagram, n, {}};
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return Got{Got::error, 0, ec};
    if (steady::now() >= deadline) co_return Got{};

    // A timer handler already queued when the wait ends can no longer be cancelled; the changed
    // epoch keeps it from cancelling a later wait.
    const uint64_t mine = ++s->epoch;
    s->timed_out = false;
    s->timer.expires_at(deadline);
    s->timer.async_wait([s, mine](const boost::system::error_code& e) {
      if (e || s->epoch != mine) return;
      s->timed_out = true;
      s->sock.cancel();
    });
    co_await s->sock.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    ++s->epoch;
    s->timer.cancel();
    // Tested before `ec`, because the timer's cancel ends the wait with an error that is only the
    // timeout.
    if (s->timed_out) continue;  // one more look: a datagram may have arrived with the deadline
    if (ec) co_return Got{Got::error, 0, ec};
  }
}

// `datagram` is taken by value so that the bytes live in the coroutine frame until the send
// completes.
asio::awaitable<boost::system::error_code> send_to(std::shared_ptr<Sock> s, knxip::Bytes datagram, udp::endpoint to) {
  boost::system::error_code ec;
  co_await s->sock.async_send_to(asio::buffer(datagram), to, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<void> pause(std::shared_ptr<Sock> s, std::chrono::milliseconds d) {
  boost::system::error_code ec;
  s->timer.expires_after(d);
  co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

knxip::Endpoint endpoint(const udp::endpoint& ep) {
  knxip::Endpoint out;
  if (ep.address().is_v4()) out.ip = ep.address().to_v4().to_bytes();
  out.port = ep.port();
  return out;
}

udp::endpoint endpoint(const knxip::Endpoint& ep) { return udp::endpoint(asio::ip::address_v4(ep.ip), ep.port); }

}  // namespace datagram
