// One tunnelling connection (busmonitor or link layer): connect with the busmonitor fall-back,
// then acknowledge and capture tunnelled frames, keep the heartbeat and watch for sleep.
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "knx/tunnel_link.hpp"

namespace tunnel::detail {
namespace {

// A wait for one service type inside a time limit.
struct Wanted {
  std::optional<knxip::ByteView> body;  // the body of the frame (points into the link's buffer)
  std::optional<Failure> failure;       // a receive error
  bool timed_out() const { return !body && !failure; }
};

// The interface: the control endpoint it was reached at, the data endpoint it named.
struct Peer {
  udp::endpoint control;
  udp::endpoint data;
  bool sent_us(const udp::endpoint& from) const {
    return from.address() == control.address() || from.address() == data.address();
  }
};

// Waits until the deadline for a valid frame of `service` from the interface; other datagrams
// and connection-reset errors are skipped.
asio::awaitable<Wanted> recv_service(std::shared_ptr<Link> link, const Peer& peer, uint16_t service,
                                     steady::time_point deadline) {
  for (;;) {
    Recv r = co_await receive_until(link, deadline);
    switch (r.kind) {
      case Recv::timeout: co_return Wanted{};
      case Recv::woken: continue;
      case Recv::error:
        if (is_reset(r.ec)) continue;
        co_return Wanted{std::nullopt, os_failure(r.ec)};
      case Recv::datagram: break;
    }
    if (!peer.sent_us(link->from)) continue;
    auto f = knxip::parse_frame(knxip::ByteView(link->buf.data(), r.n));
    if (f && f->service == service) co_return Wanted{f->body, std::nullopt};
  }
}

bool refuses_busmonitor(uint8_t status) { return status == 0x22 || status == 0x23 || status == 0x29; }

// What a CONNECT_RESPONSE told us.
struct Accepted {
  uint8_t channel = 0;
  std::optional<uint16_t> tunnel_pa;
};

// Steps from the CONNECT_REQUEST to the accepted connection, falling back from busmonitor to the
// link layer on the same socket when the interface refuses busmonitor.
asio::awaitable<std::variant<Accepted, Failure>> open(const std::shared_ptr<Task>& task,
                                                      const std::shared_ptr<Link>& link, Peer& peer,
                                                      const knxip::Endpoint& me) {
  const IfaceConfig& cfg = task->cfg;
  for (;;) {
    if (auto ec = send(*link, knxip::connect_request(me, task->layer), peer.control))
      co_return os_failure(ec);
    Wanted w = co_await recv_service(link, peer, knxip::CONNECT_RESPONSE,
                                     steady::now() + task->opt.timings.connect_answer);
    if (w.failure) co_return *w.failure;
    if (w.timed_out())
      co_return Failure{fmt::format("Keine Antwort von {}:{} (Zeitüberschreitung)", cfg.host, cfg.port)};
    const knxip::ByteView body = *w.body;
    if (body.size() < 2) co_return Failure{"Ungültige Antwort"};
    const knxip::ConnectResponse r = knxip::parse_connect_response(body);
    // A status of 0 accepts the connection even when the CRD is missing or not a tunnel's.
    if (r.status != 0) {
      if (refuses_busmonitor(r.status) && task->layer == knxip::LAYER_BUSMONITOR) {
        task->event("info", fmt::format("{}: Busmonitor nicht unterstützt ({}), verwende Link-Layer-Tunnel",
                                        cfg.host, knxip::status_text(r.status)));
        task->layer = knxip::LAYER_LINK;
        continue;
      }
      co_return Failure{fmt::format("Verbindung abgelehnt: {} (0x{:02X})", knxip::status_text(r.status), r.status)};
    }
    // Tunnelled frames come from the data endpoint the interface named; 0.0.0.0 or port 0
    // (an interface behind NAT) means the address the answer came from.
    const knxip::Endpoint from{link->from.address().to_v4().to_bytes(), link->from.port()};
    const knxip::Endpoint data = knxip::data_endpoint(body, from);
    peer.data = udp::endpoint(asio::ip::address_v4(data.ip), data.port);
    Accepted a{r.channel, std::nullopt};
    if (r.outcome == knxip::ConnectResponse::accepted) a.tunnel_pa = r.tunnel_pa;
    co_return a;
  }
}

}  // namespace

asio::awaitable<Ended> tunnel_session(std::shared_ptr<Task> task) {
  const IfaceConfig& cfg = task->cfg;
  const Timings& t = task->opt.timings;
  auto host = parse_host(cfg.host);
  if (!host) co_return Ended{Failure{"Ungültige IP-Adresse"}};

  auto link = std::make_shared<Link>(task->strand);
  task->link = link;
  boost::system::error_code ec;
  asio::ip::address_v4 bind_ip = asio::ip::address_v4::any();
  if (auto l = local_ip_for(host->to_string())) bind_ip = asio::ip::make_address_v4(*l, ec);
  link->sock.open(udp::v4(), ec);
  if (!ec) ask_receive_buffer(link->sock);
  if (!ec) link->sock.non_blocking(true, ec);
  if (!ec) link->sock.bind(udp::endpoint(bind_ip, 0), ec);
  udp::endpoint local;
  if (!ec) local = link->sock.local_endpoint(ec);
  if (ec) co_return Ended{os_failure(ec)};
  const knxip::Endpoint me{local.address().to_v4().to_bytes(), local.port()};
  Peer peer{udp::endpoint(*host, cfg.port), udp::endpoint(*host, cfg.port)};

  auto opened = co_await open(task, link, peer, me);
  if (auto* f = std::get_if<Failure>(&opened)) co_return Ended{std::move(*f)};
  const Accepted acc = std::get<Accepted>(opened);
  const uint8_t channel = acc.channel;
  const bool busmon = task->layer == knxip::LAYER_BUSMONITOR;
  const std::string layer_name = busmon ? "busmon" : "linklayer";
  const std::string pa_text = acc.tunnel_pa ? knxip::pa_to_string(*acc.tunnel_pa) : "";

  spdlog::info("Verbunden mit {} · Kanal {} · {}", cfg.host, channel, layer_name);
  task->event("connect", fmt::format("Verbunden mit {}:{} ({}){}", cfg.host, cfg.port,
                                     busmon ? "Busmonitor" : "Link-Layer",
                                     acc.tunnel_pa ? " · Tunneladresse " + pa_text : ""));
  const double since = static_cast<double>(task->opt.clock.wall_us()) / 1000.0;
  task->update([&](ConnStatus& s) {
    s.state = "connected";
    s.layer = layer_name;
    s.channel = channel;
    s.tunnel_pa = pa_text;
    s.since_ms = since;
    s.message.clear();
  });

  auto fail = [](Failure f) { return Ended{std::move(f), true}; };
  auto heartbeat = [&] { return send(*link, knxip::connectionstate_request(channel, me), peer.control); };
  link->stop_watch = task->stop;
  steady::time_point next_beat = steady::now() + t.heartbeat;
  steady::time_point next_tick = steady::now() + t.tick;
  std::optional<steady::time_point> pending;  // send time of an unanswered heartbeat
  int missed = 0;
  std::optional<uint8_t> last_seq;
  int64_t last_wall = task->opt.clock.wall_us();

  for (;;) {
    if (task->stopped()) {
      link->stop_watch.reset();
      send(*link, knxip::disconnect_request(channel, me), peer.control);
      co_await recv_service(link, peer, knxip::DISCONNECT_RESPONSE, steady::now() + t.disconnect_answer);
      task->event("disconnect", fmt::format("Verbindung zu {} beendet", cfg.host));
      co_return Ended{std::nullopt, true};
    }

    Recv r = co_await receive_until(link, std::min(next_beat, next_tick));
    if (r.kind == Recv::error && !is_reset(r.ec)) co_return fail(os_failure(r.ec));
    if (r.kind == Recv::datagram && peer.sent_us(link->from)) {
      auto f = knxip::parse_frame(knxip::ByteView(link->buf.data(), r.n));
      const knxip::ByteView body = f ? f->body : knxip::ByteView{};
      switch (f ? f->service : 0) {
        case knxip::CONNECTIONSTATE_RESPONSE:
          if (body.size() < 2 || body[0] != channel) break;
          pending.reset();
          if (body[1] != 0)
            co_return fail(Failure{"Verbindung von der Schnittstelle beendet: " + knxip::status_text(body[1])});
          missed = 0;
          break;
        case knxip::DISCONNECT_REQUEST:
          if (body.empty() || body[0] != channel) break;
          if (auto e = send(*link, knxip::disconnect_response(channel), peer.control))
            co_return fail(os_failure(e));
          co_return fail(Failure{"Schnittstelle hat die Verbindung getrennt"});
        case knxip::TUNNELLING_REQUEST: {
          if (body.size() < 4 || body[1] != channel) break;
          const uint8_t seq = body[2];
          // Acknowledged before anything else is done with the frame; a repetition is acknowledged
          // again and dropped.
          if (auto e = send(*link, knxip::tunnelling_ack(channel, seq), peer.data)) co_return fail(os_failure(e));
          if (last_seq == seq) break;
          last_seq = seq;
          task->capture(body.subspan(4), true);
          break;
        }
        default: break;
      }
    }

    const auto now = steady::now();
    if (now >= next_beat) {
      next_beat = advance(next_beat, t.heartbeat, now);
      // While a heartbeat waits for its answer, its resends stand for the beat: no extra request.
      if (!pending) {
        if (auto e = heartbeat()) co_return fail(os_failure(e));
        pending = now;
      }
    }
    if (now >= next_tick) {
      next_tick = advance(next_tick, t.tick, now);
      if (auto slept = task->sleep_test(last_wall)) co_return fail(std::move(*slept));
      if (pending && now - *pending > t.heartbeat_answer) {
        if (++missed > t.heartbeat_resends) co_return fail(Failure{"Keine Lebenszeichen mehr von der Schnittstelle"});
        if (auto e = heartbeat()) co_return fail(os_failure(e));
        pending = now;
      }
    }
  }
}

}  // namespace tunnel::detail
