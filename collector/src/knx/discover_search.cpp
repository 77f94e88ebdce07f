// The search/description exchange of the discovery.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <map>
#include <nlohmann/json.hpp>

#include "knx/discover.hpp"
#include "knx/tunnel.hpp"
#include "knx/datagram.hpp"

namespace discover {
namespace {

using namespace datagram;

asio::ip::address_v4 v4(const Ipv4& a) { return asio::ip::address_v4(a); }

// The local address the system would send from toward `a`; 0.0.0.0 when it cannot tell.
asio::ip::address_v4 source_for(const Ipv4& a) {
  if (auto l = tunnel::local_ip_for(ipv4_text(a))) {
    if (auto ip = parse_ipv4(*l)) return v4(*ip);
  }
  return asio::ip::address_v4::any();
}

asio::awaitable<void> count(std::shared_ptr<Sock> s, knxip::Bytes datagram, udp::endpoint to, Found& f) {
  const auto ec = co_await send_to(s, std::move(datagram), to);
  // A send error outside the system category, or one that is_refusal does not accept, raises
  // neither counter.
  if (!ec) ++f.sent;
  else if (ec.category() == boost::system::system_category() && is_refusal(ec.value())) ++f.refused;
}

// Sends one multicast search and then a description request to each target, and only afterwards
// collects the answers until the window ends. The plan and the timings are taken by value so that
// they live in the coroutine frame across every suspension.
asio::awaitable<nlohmann::json> run(std::shared_ptr<Sock> s, Plan plan, Timings t) {
  Found found;
  // Bound to 0.0.0.0 so answers are read whichever interface they arrive on; the requests name
  // the address that faces each network.
  const auto toward_group = source_for(Ipv4{knxip::MULTICAST_GROUP});
  boost::system::error_code ec = open_v4(*s, asio::ip::address_v4::any());
  // With 4 hops the search can cross up to three routers, while the usual multicast default of 1
  // would keep it on the local network. A failure here ends the run at the check of `ec` below,
  // unlike the interface option after it.
  if (!ec) s->sock.set_option(asio::ip::multicast::hops(4), ec);
  if (!ec && !toward_group.is_unspecified()) {
    boost::system::error_code ignored;  // the routing table decides when this cannot be set
    s->sock.set_option(asio::ip::multicast::outbound_interface(toward_group), ignored);
  }
  udp::endpoint local;
  // The port is read back from the open socket because every request has to name it as the place
  // to answer to.
  if (!ec) local = s->sock.local_endpoint(ec);
  // The caller still gets a regular answer here, built from a Found that has counted and found
  // nothing.
  if (ec || !local.address().is_v4()) co_return found.answer(plan.prefixes);
  const uint16_t port = local.port();

  const udp::endpoint group(v4(Ipv4{knxip::MULTICAST_GROUP}), knxip::PORT);
  co_await count(s, knxip::search_request(knxip::Endpoint{toward_group.to_bytes(), port}), group, found);

  std::map<Prefix, asio::ip::address_v4> sources;  // one look-up per /24 network
  for (size_t i = 0; i < plan.targets.size(); ++i) {
    const Ipv4& a = plan.targets[i];
    const Prefix net{a[0], a[1], a[2]};
    auto it = sources.find(net);
    if (it == sources.end()) it = sources.emplace(net, source_for(a)).first;
    const auto src = it->second.is_unspecified() ? local.address().to_v4() : it->second;
    co_await count(s, knxip::description_request(knxip::Endpoint{src.to_bytes(), port}),
                   udp::endpoint(v4(a), knxip::PORT), found);
    // Spreads the requests out. With a burst of 10 and 20 targets it pauses after index 9 but not
    // after index 19, as nothing follows the last one. The burst is a divisor and must not be 0.
    if (i % t.burst == t.burst - 1 && i + 1 < plan.targets.size()) co_await pause(s, t.pause);
  }

  // The window starts after the last request, so the target asked last has as long to answer as
  // the window lasts, however long the sending took.
  const auto deadline = steady::now() + t.window;
  for (;;) {
    const Got g = co_await receive_until(s, deadline);
    if (g.kind == Got::timeout) break;
    if (g.kind == Got::error) {
      // A receive error does not end the collecting, since one unreachable target must not hide
      // the others. The clock is tested here because errors that come back at once could otherwise
      // keep the loop running past the deadline.
      if (steady::now() >= deadline) break;
      continue;
    }
    if (!s->from.address().is_v4()) continue;
    if (auto d = device_from(g.bytes(*s), endpoint(s->from))) found.add(std::move(*d));
  }
  // Closed before the answer is returned, so the port is already released when `done` runs.
  s->sock.close(ec);
  co_return found.answer(plan.prefixes);
}

}  // namespace

void search(Plan plan, std::function<void(nlohmann::json)> done, Timings timings) {
  auto ex = strand();
  auto s = std::make_shared<Sock>(ex);
  // Copied before the plan is moved into the coroutine, because the completion handler needs the
  // prefixes if the run throws.
  auto prefixes = plan.prefixes;
  asio::co_spawn(ex, run(s, std::move(plan), timings),
                 [s, prefixes = std::move(prefixes), done = std::move(done)](std::exception_ptr e,
                                                                             nlohmann::json answer) {
                   // An exception is turned into the answer of an empty Found, so `done` gets a
                   // usable value on this path too.
                   if (e) answer = Found{}.answer(prefixes);
                   done(std::move(answer));
                 });
}

}  // namespace discover
