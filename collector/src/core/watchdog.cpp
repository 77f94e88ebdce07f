/*
 * Serves a listener and keeps checking over the loopback address that its port still accepts
 * connections. serve() fills one shared State and starts the probe loop. A failed probe stops the
 * old server and enters the rebind loop, which serves on a new listener and goes back to probing.
 * Each waiting handler holds the State, so the loop keeps itself alive without an owner.
 */
#include "core/watchdog.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "http/rt_asio.hpp"

namespace watchdog {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct State {
  std::shared_ptr<http::Listener> listener;
  std::string bind_addr;
  uint16_t port;
  http::Handler root;
  http::ServerOptions opts;
  asio::steady_timer timer{rt::io()};
};

void probe(std::shared_ptr<State> st);

void rebind(std::shared_ptr<State> st) {
  auto l = http::bind(st->bind_addr, st->port);
  if (!l) {
    // A port that is still taken is tried again every 300 ms without limit; no probe runs until a
    // bind succeeds.
    spdlog::warn("Port {} noch nicht frei: {}", st->port, l.error().chain());
    st->timer.expires_after(300ms);
    st->timer.async_wait([st](const boost::system::error_code&) { rebind(st); });
    return;
  }
  st->listener = *l;
  spdlog::info("Oberfläche nach Rückkehr aus dem Hintergrund neu geöffnet (Port {})", st->port);
  http::serve(st->listener, st->root, st->opts);
  probe(st);
}

// Every second: connect to our own port; no answer within 800 ms means the listener died.
void probe(std::shared_ptr<State> st) {
  st->timer.expires_after(1s);
  st->timer.async_wait([st](const boost::system::error_code&) {
    auto sock = std::make_shared<tcp::socket>(rt::io());
    auto deadline = std::make_shared<asio::steady_timer>(rt::io(), 800ms);
    // Tells a deadline handler that was already queued when cancel() came that the connect has
    // ended.
    auto done = std::make_shared<bool>(false);
    deadline->async_wait([sock, done](const boost::system::error_code& ec) {
      if (!ec && !*done) {
        boost::system::error_code ig;
        // Closing the socket ends the pending connect with an error, so a time-out takes the same
        // path as a refused connection.
        sock->close(ig);
      }
    });
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), st->port);
    sock->async_connect(ep, [st, sock, deadline, done](const boost::system::error_code& ec) {
      *done = true;
      deadline->cancel();
      boost::system::error_code ig;
      sock->close(ig);
      if (!ec) {
        probe(st);
        return;
      }
      // Comes before rebind(), which binds the same port again.
      http::stop_server(*st->listener);
      rebind(st);
    });
  });
}

}  // namespace

void serve(std::shared_ptr<http::Listener> listener, std::string bind_addr, uint16_t port,
           http::Handler root, http::ServerOptions opts) {
  auto st = std::make_shared<State>();
  st->listener = std::move(listener);
  st->bind_addr = std::move(bind_addr);
  st->port = port;
  st->root = std::move(root);
  st->opts = std::move(opts);
  http::serve(st->listener, st->root, st->opts);
  probe(st);
}

}  // namespace watchdog
