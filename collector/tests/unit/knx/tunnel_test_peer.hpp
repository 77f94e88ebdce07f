#pragma once
// Test helpers for the capture client: a KNXnet/IP server played by the test on 127.0.0.1, and a
// harness that runs one capture task and collects what it hands to the writer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "knxip/knxip.hpp"
#include "http/rt.hpp"
#include "knx/tunnel.hpp"

namespace tunnel_test {

using namespace std::chrono_literals;
using knxip::Bytes;

struct Addr {
  uint32_t ip = 0;  // network order
  uint16_t port = 0;  // host order
  bool operator==(const Addr&) const = default;
  knxip::Endpoint endpoint() const {
    knxip::Endpoint e;
    std::memcpy(e.ip.data(), &ip, 4);
    e.port = port;
    return e;
  }
};

struct Datagram {
  Bytes bytes;
  Addr from;
  uint16_t service() const { return bytes.size() >= 4 ? uint16_t(bytes[2] << 8 | bytes[3]) : 0; }
  knxip::ByteView body() const { return knxip::ByteView(bytes).subspan(std::min<size_t>(6, bytes.size())); }
};

// One UDP socket on 127.0.0.1 with blocking receives bounded by a time-out.
struct Udp {
  int fd = -1;
  Addr addr;
  Udp() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = Addr{sa.sin_addr.s_addr, ntohs(sa.sin_port)};
  }
  Udp(const Udp&) = delete;
  ~Udp() { ::close(fd); }

  void send(const Bytes& b, const Addr& to) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = to.ip;
    sa.sin_port = htons(to.port);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  std::optional<Datagram> recv(std::chrono::milliseconds timeout) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Datagram d;
    d.bytes.resize(2048);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t n = ::recvfrom(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<size_t>(n));
    d.from = Addr{sa.sin_addr.s_addr, ntohs(sa.sin_port)};
    return d;
  }
  // The next datagram of the service; others are kept in `skipped`.
  std::optional<Datagram> expect(uint16_t service, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto d = recv(left);
      if (!d) return std::nullopt;
      if (d->service() == service) return d;
      skipped.push_back(std::move(*d));
    }
  }
  std::vector<Datagram> skipped;
};

// The server side of a tunnel: a control socket and, when asked for, a separate data socket.
struct Peer {
  Udp control;
  std::optional<Udp> data_sock;
  uint8_t channel = 7;
  Addr client;  // where the client's datagrams come from (control = data there)
  uint8_t seq = 0;

  Udp& data() { return data_sock ? *data_sock : control; }
  uint16_t port() const { return control.addr.port; }

  // Waits for CONNECT_REQUEST; returns its layer byte.
  std::optional<uint8_t> await_connect(std::chrono::milliseconds timeout = 5s) {
    auto d = control.expect(knxip::CONNECT_REQUEST, timeout);
    if (!d || d->bytes.size() < 26) return std::nullopt;
    client = d->from;
    return d->bytes[24];
  }
  // CONNECT_RESPONSE: status; on 0 the data endpoint (ours unless given) and the CRD with `pa`.
  void answer_connect(uint8_t status, std::optional<uint16_t> pa = 0x11FA,
                      std::optional<knxip::Endpoint> announce = std::nullopt) {
    Bytes body{channel, status};
    if (status == 0) {
      auto h = knxip::hpai(announce.value_or(data().addr.endpoint()));
      body.insert(body.end(), h.begin(), h.end());
      if (pa) body.insert(body.end(), {0x04, 0x04, uint8_t(*pa >> 8), uint8_t(*pa)});
    }
    control.send(knxip::frame(knxip::CONNECT_RESPONSE, body), client);
    seq = 0;
  }
  // Accepts the next connection; returns its layer byte.
  uint8_t accept(std::optional<uint16_t> pa = 0x11FA) {
    auto layer = await_connect();
    EXPECT_TRUE(layer) << "no CONNECT_REQUEST";
    answer_connect(0, pa);
    return layer.value_or(0);
  }
  // A TUNNELLING_REQUEST from the data socket; returns its sequence number.
  uint8_t tunnel(const Bytes& cemi, std::optional<uint8_t> s = std::nullopt, std::optional<uint8_t> ch = std::nullopt) {
    const uint8_t used = s.value_or(seq);
    seq = uint8_t(used + 1);
    data().send(knxip::tunnelling_request(ch.value_or(channel), used, cemi), client);
    return used;
  }
  // The next TUNNELLING_ACK the client sent to the data socket.
  std::optional<knxip::TunnellingAck> ack(std::chrono::milliseconds timeout = 5s) {
    auto d = data().expect(knxip::TUNNELLING_ACK, timeout);
    if (!d) return std::nullopt;
    return knxip::parse_tunnelling_ack(d->body());
  }
};

// cEMI L_Data.ind of a group write from 1.1.5 to `ga` with a 6-bit value, hop count 6.
inline Bytes group_write(uint16_t ga, uint8_t value, uint8_t code = knxip::L_DATA_IND) {
  return Bytes{code, 0x00, 0xBC, 0xE0, 0x11, 0x05, uint8_t(ga >> 8), uint8_t(ga), 0x01, 0x00, uint8_t(0x80 | value)};
}
// Single-byte busmonitor frame (ACK 0xCC, NAK 0x0C, BUSY 0xC0).
inline Bytes bus_ack(uint8_t b) { return Bytes{knxip::L_BUSMON_IND, 0x00, b}; }

// Runs one capture task against a peer and collects its capture items.
struct Harness {
  std::shared_ptr<tunnel::SharedStatus> status = std::make_shared<tunnel::SharedStatus>();
  std::optional<writer::CaptureSender> tx;
  std::optional<writer::CaptureReceiver> rx;
  StopSender stop;
  std::promise<void> done_p;
  std::shared_future<void> done = done_p.get_future().share();
  tunnel::Options opts;
  std::vector<writer::Incoming> items;

  Harness() {
    rt::start();
    auto [s, r] = channel::make<writer::Incoming>();
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
    auto& t = opts.timings;
    t.heartbeat = 300ms;
    t.heartbeat_answer = 50ms;  // three answer waits fit well inside one heartbeat period
    t.tick = 20ms;
    t.connect_answer = 400ms;
    t.disconnect_answer = 300ms;
    t.backoff_first = 30ms;
    t.backoff_reconnect = 10ms;
    t.backoff_max = 200ms;
  }
  ~Harness() {
    stop.stop();
    done.wait_for(5s);
  }

  void start(tunnel::IfaceConfig cfg) {
    tunnel::run(std::move(cfg), status, *tx, stop.receiver(), [this] { done_p.set_value(); }, opts);
  }
  void start(const std::string& host, uint16_t port, const std::string& mode = "busmon") {
    start(tunnel::IfaceConfig{host, port, mode, std::nullopt});
  }
  bool ended(std::chrono::milliseconds limit = 5s) { return done.wait_for(limit) == std::future_status::ready; }

  // Takes what the task sent so far.
  void collect() {
    while (auto in = rx->try_recv()) items.push_back(std::move(*in));
  }
  // Waits until pred holds on the status (polling).
  template <class P>
  bool status_until(P pred, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred(status->clone())) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Events (kind, text) received so far.
  std::vector<std::pair<std::string, std::string>> events() {
    collect();
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& in : items)
      if (auto* e = std::get_if<writer::Incoming::Event>(&in.item)) out.emplace_back(e->kind, e->text);
    return out;
  }
  // Waits for an event of the kind; returns its text.
  std::optional<std::string> event(const std::string& kind, size_t nth = 0, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t seen = 0;
      for (auto& [k, t] : events())
        if (k == kind && seen++ == nth) return t;
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<knxip::Telegram> telegrams() {
    collect();
    std::vector<knxip::Telegram> out;
    for (auto& in : items)
      if (auto* t = std::get_if<writer::Incoming::Telegram>(&in.item)) out.push_back(t->telegram);
    return out;
  }
  std::vector<uint8_t> acks() {
    collect();
    std::vector<uint8_t> out;
    for (auto& in : items)
      if (auto* a = std::get_if<writer::Incoming::Ack>(&in.item)) out.push_back(a->code);
    return out;
  }
};

inline bool connected(const tunnel::ConnStatus& s) { return s.state == "connected"; }

}  // namespace tunnel_test
