// The routing listener: a passive member of the KNX multicast group that records every routing
// indication and reports routers that are busy or lost telegrams.
#include <boost/asio/ip/multicast.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include "knx/tunnel_link.hpp"

namespace tunnel::detail {
namespace {

using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
// Datagrams still read after a stop, at most: what the receive buffer can hold.
constexpr int kReadAfterStop = 20000;

constexpr const char* kBusyText = "Routing: ein IP-Router meldet „ausgelastet“ (Routing Busy)";
std::string lost_text(uint64_t n) { return fmt::format("Routing: {} Telegramme verloren (IP-Router überlastet)", n); }

const asio::ip::address_v4 kGroup(knxip::MULTICAST_GROUP);

// The address of the network card to listen on: the one that reaches the configured host, or,
// when the host names no single unicast address, the one that reaches the group.
std::optional<asio::ip::address_v4> listen_interface(const std::string& host) {
  auto h = parse_host(host);
  const bool unicast = h && !h->is_multicast() && !h->is_unspecified();
  auto local = local_ip_for(unicast ? h->to_string() : kGroup.to_string());
  if (!local) return std::nullopt;
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(*local, ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

asio::awaitable<Ended> routing_session(std::shared_ptr<Task> task) {
  auto iface = listen_interface(task->cfg.host);
  if (!iface) co_return Ended{Failure{"Der Rechner hat noch keine Netzwerkadresse – Netzwerkverbindung prüfen"}};
  const uint16_t port = task->cfg.port ? task->cfg.port : knxip::PORT;

  auto link = std::make_shared<Link>(task->strand);
  task->link = link;
  auto& sock = link->sock;
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.set_option(udp::socket::reuse_address(true), ec);
  if (!ec) sock.set_option(reuse_port(true), ec);
  if (!ec) ask_receive_buffer(sock);
  // Bound to the group address, not 0.0.0.0: unicast meant for another KNXnet/IP server on this
  // machine (same port) never reaches this socket.
  if (!ec) sock.bind(udp::endpoint(kGroup, port), ec);
  if (!ec) sock.set_option(asio::ip::multicast::join_group(kGroup, *iface), ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) co_return Ended{os_failure(ec)};

  const std::string local = iface->to_string();
  spdlog::info("Routing: Multicast {}:{} über {}", kGroup.to_string(), port, local);
  task->event("connect", fmt::format("Routing: höre auf {}:{} (Netzwerkkarte {})", kGroup.to_string(), port, local));
  const double since = static_cast<double>(task->opt.clock.wall_us()) / 1000.0;
  task->update([&](ConnStatus& s) {
    s.state = "connected";
    s.layer = "routing";
    s.channel = 0;
    s.tunnel_pa.clear();
    s.since_ms = since;
    s.message.clear();
  });

  link->stop_watch = task->stop;
  const Timings& t = task->opt.timings;
  steady::time_point next_tick = steady::now() + t.tick;
  int64_t last_wall = task->opt.clock.wall_us();
  // A flood of warnings must not push the connection's own events out of sight.
  NoticeGate busy(t.routing_notice), lost(t.routing_notice);
  // Lost telegrams still held are counted in when the connection ends, however it ends.
  auto ended = [&](Ended e) {
    if (auto n = lost.flush()) task->event("info", lost_text(*n));
    return e;
  };
  Recv r;
  int read_after_stop = 0;
  for (;;) {
    // A stop ends the listener once the socket is empty (bounded, should the flood go on): what
    // arrived before it is still recorded.
    if (task->stopped() && (r.kind != Recv::datagram || ++read_after_stop > kReadAfterStop)) {
      Ended e = ended(Ended{std::nullopt, true});
      task->event("disconnect", fmt::format("Routing über {} beendet", local));
      co_return e;
    }
    r = co_await receive_until(link, next_tick);
    if (r.kind == Recv::error && !is_reset(r.ec)) co_return ended(Ended{os_failure(r.ec), true});
    if (r.kind == Recv::datagram) {
      if (auto f = knxip::parse_frame(knxip::ByteView(link->buf.data(), r.n))) {
        switch (f->service) {
          case knxip::ROUTING_INDICATION: task->capture(f->body, false); break;
          case knxip::ROUTING_BUSY:
            if (busy.report(steady::now(), 1)) task->event("info", kBusyText);
            break;
          case knxip::ROUTING_LOST_MESSAGE:
            if (auto n = lost.report(steady::now(), knxip::parse_routing_lost(f->body)))
              task->event("info", lost_text(*n));
            break;
          default: break;
        }
      }
    }
    const auto now = steady::now();
    if (now >= next_tick) {
      next_tick = advance(next_tick, t.tick, now);
      if (busy.due(now)) task->event("info", kBusyText);
      if (auto n = lost.due(now)) task->event("info", lost_text(*n));
      if (auto slept = task->sleep_test(last_wall)) co_return ended(Ended{std::move(*slept), true});
    }
  }
}

}  // namespace tunnel::detail
