// The scan's run, on loopback only: an open port that never answers, and the time budget.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "http/rt.hpp"
#include "modbus/scan.hpp"

using namespace modbus;
using namespace std::chrono_literals;

namespace {

// A listening socket on 127.0.0.1 that never accepts: connections complete in the backlog and
// nothing is ever answered.
struct Silent {
  int fd = -1;
  uint16_t port = 0;
  Silent() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~Silent() { ::close(fd); }
  // Connections made so far (taken from the backlog).
  int connections() {
    int n = 0;
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }
};

nlohmann::json run(ModbusScanQ q, Timings t) {
  std::promise<nlohmann::json> p;
  scan(std::move(q), [&](nlohmann::json j) { p.set_value(std::move(j)); }, t);
  return p.get_future().get();
}

}  // namespace

TEST(ModbusScanRun, SilentOpenPortAndBudget) {
  rt::start(4);
  Silent dev;
  Timings t;
  t.identify = 100ms;
  const std::string port = std::to_string(dev.port);
  const auto j = run({"127.0.0.1", std::nullopt, port, "1"}, t);
  EXPECT_EQ(j, (nlohmann::json{
                   {"devices", {{{"host", "127.0.0.1"}, {"port", dev.port}, {"sunspec", false}, {"unit", 1}}}},
                   {"networks", nlohmann::json::array()}}));
  // The probe, then one connection per unit identifier: each timed-out read closes its connection.
  EXPECT_EQ(dev.connections(), 1 + 5);

  t.scan_budget = 0ms;  // nothing starts after the budget
  EXPECT_EQ(run({"127.0.0.1", std::nullopt, port, "1"}, t),
            (nlohmann::json{{"devices", nlohmann::json::array()}, {"networks", nlohmann::json::array()}}));
  EXPECT_EQ(dev.connections(), 0);
}
