// Sockets and shared steps of the capture client's connections.
#include "knx/tunnel_link.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/rt_asio.hpp"
#include "base/text.hpp"

namespace tunnel {
namespace detail {

namespace {
// Datagrams taken in a row before the strand is handed to other work once.
constexpr unsigned kBurst = 256;

// Both codes are tested because platforms may give them different values.
bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}
}  // namespace

asio::awaitable<Recv> receive_until(std::shared_ptr<Link> l, steady::time_point deadline) {
  for (;;) {
    boost::system::error_code ec;
    // Reads that succeed at once never suspend the coroutine, so a steady stream could hold the
    // strand for good. The 257th pass in a row posts itself behind the waiting work; an empty
    // socket restarts the count.
    if (++l->burst > kBurst) {
      l->burst = 0;
      co_await asio::post(l->sock.get_executor(), asio::use_awaitable);
    }
    // Tries to read before waiting. This needs a socket in non-blocking mode; otherwise the call
    // would hold the thread instead of reporting would_block.
    const size_t n = l->sock.receive_from(asio::buffer(l->buf), l->from, 0, ec);
    if (!ec) co_return Recv{Recv::datagram, n, {}};
    if (!would_block(ec)) co_return Recv{Recv::error, 0, ec};
    l->burst = 0;
    // Reached only when no datagram is queued, so what has already arrived is still delivered
    // after the deadline or a stop.
    if (steady::now() >= deadline) co_return Recv{};
    if (l->stop_watch && l->stop_watch->fired()) co_return Recv{Recv::woken, 0, {}};

    // The timer stays armed across waits with the same deadline (the next tick), so a steady
    // stream of datagrams costs no timer work.
    if (l->armed != deadline) {
      l->armed = deadline;
      l->timer.expires_at(deadline);
      l->timer.async_wait([l, deadline](const boost::system::error_code& e) {
        // Cancelling cannot recall a handler that is already queued. The comparison makes such a
        // late handler do nothing when a different deadline has been armed since.
        if (e || l->armed != deadline) return;
        l->armed = {};
        // With no wait pending there is nothing to cancel; the next call notices the passed
        // deadline by the clock.
        if (!l->waiting) return;
        l->timed_out = true;
        l->sock.cancel();
      });
    }
    l->waiting = true;
    l->timed_out = false;
    // Only reports that the socket is readable; the datagram itself is read at the top of the
    // loop.
    co_await l->sock.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    l->waiting = false;
    // Tested before the error code, since the timer's cancel and wake() both end the wait with
    // operation_aborted and only this flag tells them apart.
    if (l->timed_out) co_return Recv{};
    if (ec == asio::error::operation_aborted) co_return Recv{Recv::woken, 0, {}};
    if (ec) co_return Recv{Recv::error, 0, ec};
  }
}

void ask_receive_buffer(udp::socket& sock) {
  // 4 << 20 is 4,194,304 bytes, room for bursts while the strand is busy. The system may grant
  // less or refuse, and the capture runs on either way.
  constexpr int kReceiveBuffer = 4 << 20;
  boost::system::error_code ignored;
  sock.set_option(udp::socket::receive_buffer_size(kReceiveBuffer), ignored);
}

boost::system::error_code send(Link& link, const knxip::Bytes& datagram, const udp::endpoint& to) {
  boost::system::error_code ec;
  link.sock.send_to(asio::buffer(datagram), to, 0, ec);
  return ec;
}

Failure os_failure(const boost::system::error_code& ec) {
  // Only these two categories carry errno values. A number from another category could match an
  // errno by chance and make friendly() give the wrong advice, so it becomes 0.
  const bool os = ec.category() == boost::system::system_category() ||
                  ec.category() == boost::system::generic_category();
  return Failure{ec.message(), os ? ec.value() : 0};
}

bool is_reset(const boost::system::error_code& ec) { return ec == asio::error::connection_reset; }

std::optional<asio::ip::address_v4> parse_host(const std::string& host) {
  auto a = text::parse_ipv4(text::trim(host));
  if (!a) return std::nullopt;
  return asio::ip::address_v4(*a);
}

void Task::event(std::string kind, std::string text) const {
  tx.send(writer::Incoming{writer::Incoming::Event{std::move(kind), std::move(text)}});
}

void Task::capture(knxip::ByteView cemi, bool drop_confirmations) {
  // Taken before parsing, so the time lies as close to the arrival as possible.
  const int64_t ts = opt.clock.wall_us();
  knxip::Cemi c = knxip::parse_cemi(cemi);
  if (auto* ack = std::get_if<knxip::AckCode>(&c)) {
    tx.send(writer::Incoming{writer::Incoming::Ack{ts, static_cast<uint8_t>(*ack)}});
  } else if (auto* t = std::get_if<knxip::Telegram>(&c)) {
    // Returns before the counter, so dropped confirmations change neither the received count nor
    // the time of the last telegram.
    if (drop_confirmations && t->kind == knxip::KIND_L_DATA_CON) return;
    update([&](ConnStatus& s) {
      ++s.received;
      // Microseconds to milliseconds with the fraction kept: 1500 becomes 1.5.
      s.last_rx_ms = static_cast<double>(ts) / 1000.0;
    });
    // Moves the telegram out, so it has to come after everything that reads it.
    tx.send(writer::Incoming{writer::Incoming::Telegram{std::move(*t), ts}});
  }
}

std::optional<Failure> Task::sleep_test(int64_t& last_wall_us) const {
  const int64_t now = opt.clock.wall_us();
  const int64_t step = now - last_wall_us;
  // Moved on even when a sleep is found, so the same gap is not reported again at the next test.
  last_wall_us = now;
  auto secs = slept_seconds(opt.timings, step);
  if (!secs) return std::nullopt;
  // Rounds to the nearest minute: 89 seconds give 1, 90 give 2.
  event("gap", fmt::format("Aufzeichnungslücke: Rechner war {} Min. im Ruhezustand", (*secs + 30) / 60));
  return Failure{fmt::format("Ruhezustand des Rechners erkannt ({} s) – verbinde neu", *secs)};
}

}  // namespace detail

std::optional<std::string> local_ip_for(const std::string& ipv4) {
  namespace asio = boost::asio;
  using udp = asio::ip::udp;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(ipv4, ec);
  if (ec) return std::nullopt;
  udp::socket s(rt::io());
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) s.connect(udp::endpoint(addr, knxip::PORT), ec);
  if (ec) return std::nullopt;
  auto local = s.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  return local.address().to_string();
}

}  // namespace tunnel
