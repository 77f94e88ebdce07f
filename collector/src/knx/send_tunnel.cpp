// The sending tunnel: connect, one telegram, acknowledgement, bus confirmation, disconnect.
#include <boost/asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

#include "knx/discover.hpp"
#include "knx/send.hpp"
#include "knx/tunnel.hpp"
#include "knx/datagram.hpp"
#include "base/text.hpp"

namespace knx::send {
namespace {

using namespace datagram;

// `ok` and `confirmed` keep their false defaults; the duration is filled in by send_inner's
// completion handler.
SendResult failed(std::string text) {
  SendResult r;
  r.error = std::move(text);
  return r;
}

// One open tunnel: the socket and the endpoints of the interface. Datagrams count when they come
// from the address of either endpoint (an interface may answer from another port).
struct Tunnel {
  std::shared_ptr<Sock> s;
  udp::endpoint control;
  // Equal to `control` until the connect response has been read, then the endpoint that telegrams
  // and acknowledgements go to.
  udp::endpoint data;
  knxip::Endpoint local;
  // Meaningful only after a successful connect response; disconnect() and the acknowledgement
  // tests depend on it.
  uint8_t channel = 0;

  // Judges the sender of the most recent receive, so it must be asked before the next one
  // overwrites `from`.
  bool from_peer() const { return s->from.address() == control.address() || s->from.address() == data.address(); }
};

// The next datagram from the peer with a valid header of that service; a "connection reset"
// is skipped, any other receive error returned.
asio::awaitable<Got> recv(const Tunnel& t, uint16_t service, steady::time_point deadline) {
  for (;;) {
    // The deadline is a fixed point in time, so skipped datagrams and errors do not lengthen the
    // wait.
    Got g = co_await receive_until(t.s, deadline);
    if (g.kind == Got::timeout) co_return g;
    if (g.kind == Got::error) {
      if (g.ec == asio::error::connection_reset || g.ec == asio::error::connection_refused) continue;
      co_return g;
    }
    if (!t.from_peer()) continue;
    auto f = knxip::parse_frame(g.bytes(*t.s));
    if (f && f->service == service) co_return g;
  }
}

// Goes to the control endpoint, not the data endpoint. The result of the wait is dropped: with or
// without a response, the caller carries on after at most `wait`.
asio::awaitable<void> disconnect(const Tunnel& t, std::chrono::milliseconds wait) {
  const auto ec = co_await send_to(t.s, knxip::disconnect_request(t.channel, t.local), t.control);
  if (!ec) co_await recv(t, knxip::DISCONNECT_RESPONSE, steady::now() + wait);
}

// Sends the telegram until the interface acknowledges it. Nothing when it did; else the failure.
asio::awaitable<std::optional<std::string>> deliver(const Tunnel& t, const knxip::Bytes& frame, const Timings& tm) {
  // Status of the latest sending only, used for the failure text.
  std::optional<uint8_t> refused;
  // Every repetition sends the identical frame with the same sequence number, which lets the
  // interface recognise it as a repeat.
  for (unsigned attempt = 0; attempt < tm.attempts; ++attempt) {
    const auto ec = co_await send_to(t.s, frame, t.data);
    if (ec) co_return ec.message();
    // Forgets the previous refusal: if the first sending is refused and the second stays
    // unanswered, the text names no status.
    refused.reset();
    // Each sending gets its own full wait; with the defaults, two unanswered sendings take about 2
    // seconds.
    const auto deadline = steady::now() + tm.ack;
    for (;;) {
      const Got g = co_await receive_until(t.s, deadline);
      if (g.kind == Got::timeout) break;
      // A receive error uses up no attempt; listening goes on until this sending's deadline.
      if (g.kind == Got::error || !t.from_peer()) continue;
      auto status = ack_status(g.bytes(*t.s), t.channel);
      if (!status) continue;
      // An empty result means success here, and the channel stays open for confirm().
      if (*status == 0) co_return std::nullopt;
      refused = status;  // the interface refused this sending: repeat it, or give up
      break;
    }
  }
  // The channel is still open at the interface after the last attempt, so it is given back before
  // the failure is reported.
  co_await disconnect(t, tm.disconnect);
  std::string text = "Schnittstelle hat das Telegramm nicht angenommen";
  if (refused) text += ": " + knxip::status_text(*refused);
  co_return text;
}

// Waits for the bus confirmation, acknowledging every tunnelling request of the channel.
asio::awaitable<SendResult> confirm(const Tunnel& t, uint16_t ga, const Timings& tm) {
  SendResult r;
  // The starting result is that of a silent bus: the interface has acknowledged the telegram, so
  // `ok` is true, but `confirmed` stays false and the error text is set. Only a confirmation
  // changes it.
  r.ok = true;
  r.error = "Keine Bestätigung vom Bus erhalten";
  const auto deadline = steady::now() + tm.confirm;
  for (;;) {
    const Got g = co_await receive_until(t.s, deadline);
    // A timeout and a receive error both end the wait with the starting result.
    if (g.kind != Got::datagram) break;
    if (!t.from_peer()) continue;
    auto f = knxip::parse_frame(g.bytes(*t.s));
    // The body begins with four bytes: length, channel, sequence number and a reserved one. The
    // size test protects both the index reads and the subspan that skips to the cEMI frame.
    if (!f || f->service != knxip::TUNNELLING_REQUEST || f->body.size() < 4 || f->body[1] != t.channel) continue;
    // Repeats the sequence number of the request, with status 0 for no error.
    const knxip::Bytes ack = knxip::tunnelling_ack(t.channel, f->body[2], 0);
    // Acknowledged before looking at the content, because telegrams unrelated to ours need it too;
    // an interface repeats an unacknowledged request and then drops the connection. A failed send
    // is ignored and the wait goes on.
    co_await send_to(t.s, ack, t.data);
    switch (confirmation(f->body.subspan(4), ga)) {
      // Continues the receive loop, not just the switch.
      case Con::none: continue;
      case Con::positive:
        r.confirmed = true;
        r.error.reset();
        co_return r;
      case Con::negative:
        r.ok = false;
        r.error = "Bus hat das Telegramm nicht bestätigt (kein Empfänger quittiert?)";
        co_return r;
    }
  }
  co_return r;
}

// Runs the whole exchange in order: connect, deliver, confirm, disconnect. The host and the value
// are owned by the coroutine frame, as the caller has returned long before the end.
asio::awaitable<SendResult> work(std::shared_ptr<Sock> s, std::string host, uint16_t port, uint16_t ga,
                                 knxip::GroupValue value, Timings tm) {
  auto ip = text::parse_ipv4(host);
  if (!ip) co_return failed("Ungültige IP-Adresse der Schnittstelle");
  Tunnel t{s, udp::endpoint(asio::ip::address_v4(*ip), port), {}, {}, 0};
  // Until the interface names its data endpoint, from_peer() compares with the control address
  // alone.
  t.data = t.control;

  // Prefers the address that faces the interface, since the bound address is the one sent to it
  // for its answers; without a look-up result the socket is bound to 0.0.0.0.
  auto bind_ip = asio::ip::address_v4::any();
  if (auto l = tunnel::local_ip_for(host))
    if (auto a = text::parse_ipv4(*l)) bind_ip = asio::ip::address_v4(*a);
  boost::system::error_code ec = open_v4(*s, bind_ip);
  udp::endpoint local;
  if (!ec) local = s->sock.local_endpoint(ec);
  if (ec) co_return failed(ec.message());
  t.local = endpoint(local);

  ec = co_await send_to(s, knxip::connect_request(t.local, knxip::LAYER_LINK), t.control);
  if (ec) co_return failed(ec.message());
  const Got g = co_await recv(t, knxip::CONNECT_RESPONSE, steady::now() + tm.connect);
  if (g.kind == Got::timeout) co_return failed("Schnittstelle antwortet nicht");
  if (g.kind == Got::error) co_return failed(g.ec.message());
  // recv() has already parsed this datagram successfully, so the result can be dereferenced. The
  // body is a view that does not own its bytes and is used up before the next receive.
  const knxip::ByteView body = knxip::parse_frame(g.bytes(*s))->body;
  const knxip::ConnectResponse cr = knxip::parse_connect_response(body);
  // Tested before the status, which a truncated response cannot supply.
  if (cr.outcome == knxip::ConnectResponse::too_short) co_return failed("Ungültige Antwort");
  // A refused connect has opened no channel, so there is nothing to disconnect.
  if (cr.status != 0)
    co_return failed("Sende-Tunnel abgelehnt: " + knxip::status_text(cr.status) +
                     " – evtl. sind alle Tunnel der Schnittstelle belegt");
  t.channel = cr.channel;
  // Tunnelling goes to the data endpoint the interface names (its sender for a NAT answer).
  t.data = endpoint(knxip::data_endpoint(body, endpoint(s->from)));
  // An outcome other than accepted with status 0 still goes on, only without an individual
  // address.
  const std::string pa = cr.outcome == knxip::ConnectResponse::accepted ? knxip::pa_to_string(cr.tunnel_pa) : "";

  const knxip::Bytes cemi = knxip::group_request(ga, value);
  // Sequence 0 belongs to the first telegram of a new channel; ack_status() accepts no other
  // number.
  const knxip::Bytes frame = knxip::tunnelling_request(t.channel, 0, cemi);
  const auto refused = co_await deliver(t, frame, tm);
  if (refused) co_return failed(*refused);

  SendResult r = co_await confirm(t, ga, tm);
  co_await disconnect(t, tm.disconnect);
  // confirm() builds a fresh result, so the address learned at connect time is added here.
  r.tunnel_pa = pa;
  co_return r;
}

}  // namespace

void send_inner(std::string host, uint16_t port, uint16_t ga, knxip::GroupValue value,
                std::function<void(SendResult)> done, Timings timings) {
  auto ex = strand();
  auto s = std::make_shared<Sock>(ex);
  const auto start = steady::now();
  asio::co_spawn(ex, work(s, std::move(host), port, ga, std::move(value), timings),
                 [s, start, done = std::move(done)](std::exception_ptr e, SendResult r) {
                   // An exception leaves `r` without a meaningful value, so it is replaced by a
                   // failure.
                   if (e) {
                     spdlog::error("Senden: unerwarteter Fehler");
                     r = failed("Senden fehlgeschlagen");
                   }
                   boost::system::error_code ignored;
                   // Every way through work() ends here, so the early returns there need not close
                   // the socket themselves.
                   s->sock.close(ignored);
                   const auto took = steady::now() - start;
                   // Measured on the steady clock for failures as well, and including the wait for
                   // the disconnect response.
                   r.ms = took.count() < 0 ? 0
                                           : static_cast<uint64_t>(
                                                 std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
                   done(std::move(r));
                 });
}

}  // namespace knx::send
