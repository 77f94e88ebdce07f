// HTTP/1.1 server on Beast: listener, accept loop and one coroutine per connection.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <strings.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include "http/http.hpp"
#include "http/ws_accept.hpp"
#include "http/rt_asio.hpp"

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

struct Listener {
  explicit Listener(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::mutex m;  // serialises starting an accept with closing the acceptor
  bool stopped = false;
};

namespace {

constexpr uint32_t kHeaderLimit = 128 * 1024;

// Request body that keeps at most `limit` bytes; past the limit it drops what it has, notes the
// fact and discards the rest as it arrives, so the connection stays usable.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t limit = std::numeric_limits<size_t>::max();
    bool too_large = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& v) : v_(v) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      constexpr uint64_t kMaxReserve = 64u << 20;
      if (length && *length <= v_.limit) v_.data.reserve(std::min<uint64_t>(*length, kMaxReserve));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      size_t n = asio::buffer_size(buffers);
      if (v_.too_large) return n;
      if (v_.data.size() + n > v_.limit) {
        v_.too_large = true;
        std::string().swap(v_.data);
        return n;
      }
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        v_.data.append(static_cast<const char*>(b.data()), b.size());
      }
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& v_;
  };
};

using RawRequest = bhttp::request<CappedBody>;

struct Ctx {
  Handler root;
  ServerOptions opts;
};

void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Peer peer_of(const tcp::socket& sock) {
  Peer p;
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return p;
  p.port = ep.port();
  if (ep.address().is_v4()) {
    auto b = ep.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), p.bytes.begin());
  } else {
    p.v6 = true;
    p.bytes = ep.address().to_v6().to_bytes();
  }
  return p;
}

Request to_request(RawRequest& msg, const Peer& peer) {
  Request r;
  r.method = std::string(sv(msg.method_string()));
  r.target = std::string(sv(msg.target()));
  std::string_view t = r.target;
  // Absolute form (a proxy's request line): the path starts after the authority.
  if (!t.starts_with('/')) {
    if (auto scheme = t.find("://"); scheme != std::string_view::npos) {
      t.remove_prefix(scheme + 3);
      auto slash = t.find_first_of("/?");
      t = slash == std::string_view::npos ? std::string_view{} : t.substr(slash);
    }
  }
  auto q = t.find('?');
  r.path = std::string(t.substr(0, q));
  if (r.path.empty() && !t.starts_with('*')) r.path = "/";
  if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
  r.headers.reserve(16);
  for (const auto& f : msg) r.headers.push_back({std::string(sv(f.name_string())), std::string(sv(f.value()))});
  r.body = std::move(msg.body().data);
  r.body_too_large = msg.body().too_large;
  r.peer = peer;
  return r;
}

template <class Msg>
void put_headers(Msg& m, const Response& res) {
  for (const auto& h : res.headers) {
    if (iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding")) continue;
    m.insert(h.name, h.value);
  }
  if (m.find(bhttp::field::date) == m.end()) m.set(bhttp::field::date, http_date());
}

bool bodiless_status(int s) { return (s >= 100 && s < 200) || s == 204 || s == 304; }

// Results that arrive from other threads wake the connection's coroutine by cancelling a timer
// that never expires; the cancel is posted to the connection's strand, where the coroutine runs,
// so it cannot come before the wait has begun.
struct Wakeup {
  explicit Wakeup(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

struct PendingReply : Wakeup {
  using Wakeup::Wakeup;
  std::mutex m;
  std::optional<Response> res;
  std::atomic<bool> done{false};
  std::atomic<std::thread::id> in_handler{};  // the thread running the handler right now

  static void complete(const std::shared_ptr<PendingReply>& p, Response r) {
    if (p->done.exchange(true)) return;
    {
      std::lock_guard lk(p->m);
      p->res = std::move(r);
    }
    // A reply given while the handler runs is picked up right after it; no wake-up needed.
    if (p->in_handler.load() == std::this_thread::get_id()) return;
    asio::post(p->timer.get_executor(), [p] { p->timer.cancel(); });
  }

  std::optional<Response> take() {
    std::lock_guard lk(m);
    return std::exchange(res, std::nullopt);
  }
};

// Answers 500 when every copy of a Reply is gone without being called.
struct ReplyGuard {
  explicit ReplyGuard(std::shared_ptr<PendingReply> pending) : p(std::move(pending)) {}
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;
  std::shared_ptr<PendingReply> p;
  ~ReplyGuard() { PendingReply::complete(p, text(500, "Internal Server Error")); }
};

// Runs the handler and waits for its reply, which may come from any thread.
asio::awaitable<Response> call(const Handler& h, Request req) {
  auto pending = std::make_shared<PendingReply>(co_await asio::this_coro::executor);
  pending->in_handler = std::this_thread::get_id();
  {
    auto guard = std::make_shared<ReplyGuard>(pending);
    Reply reply = [guard](Response r) { PendingReply::complete(guard->p, std::move(r)); };
    try {
      h(std::move(req), std::move(reply));
    } catch (const std::exception& e) {
      spdlog::error("request handler failed: {}", e.what());
      PendingReply::complete(pending, text(500, "Internal Server Error"));
    }
  }
  pending->in_handler = std::thread::id{};
  std::optional<Response> res = pending->take();
  if (!res) {
    error_code ec;
    co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    res = pending->take();
  }
  co_return std::move(*res);
}

struct PendingPiece : Wakeup {
  using Wakeup::Wakeup;
  int step = -1;
};

// One call of a body producer on the blocking pool: 1 more follows, 0 last piece, -1 failed.
asio::awaitable<int> produce(std::function<bool(std::string&)>& fn, std::string& out) {
  auto pending = std::make_shared<PendingPiece>(co_await asio::this_coro::executor);
  rt::blocking([pending, fnp = &fn, outp = &out] {
    try {
      pending->step = (*fnp)(*outp) ? 1 : 0;
    } catch (const std::exception& e) {
      spdlog::warn("response stream failed: {}", e.what());
    }
    asio::post(pending->timer.get_executor(), [pending] { pending->timer.cancel(); });
  });
  error_code ec;
  co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return pending->step;
}

// Writes a streamed answer: chunked on HTTP/1.1, close-delimited on HTTP/1.0.
asio::awaitable<bool> write_stream(tcp::socket& sock, Response& res, bool head, bool& keep,
                                   unsigned version) {
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  bhttp::response<bhttp::empty_body> m{static_cast<bhttp::status>(res.status), version};
  put_headers(m, res);
  bool chunked = version >= 11;
  if (chunked) {
    m.chunked(true);
  } else {
    keep = false;
  }
  m.keep_alive(keep);
  bhttp::response_serializer<bhttp::empty_body> sr{m};
  co_await bhttp::async_write_header(sock, sr, token);
  if (ec) co_return false;
  if (head) co_return true;
  std::string piece;
  for (;;) {
    piece.clear();
    int step = co_await produce(res.stream, piece);
    if (step < 0) co_return false;  // the peer sees the body end without its last chunk
    if (!piece.empty()) {
      if (chunked) {
        co_await asio::async_write(sock, bhttp::make_chunk(asio::buffer(piece)), token);
      } else {
        co_await asio::async_write(sock, asio::buffer(piece), token);
      }
      if (ec) co_return false;
    }
    if (step == 0) break;
  }
  if (chunked) co_await asio::async_write(sock, bhttp::make_chunk_last(), token);
  co_return !ec;
}

asio::awaitable<bool> write_response(tcp::socket& sock, Response& res, bool head, bool& keep,
                                     unsigned version) {
  if (res.stream) co_return co_await write_stream(sock, res, head, keep, version);
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  bool bodiless = bodiless_status(res.status);
  if (head || bodiless) {
    // HEAD keeps the length of the body it does not send.
    bhttp::response<bhttp::empty_body> m{static_cast<bhttp::status>(res.status), version};
    put_headers(m, res);
    if (!bodiless) m.content_length(res.body.size());
    m.keep_alive(keep);
    co_await bhttp::async_write(sock, m, token);
  } else {
    bhttp::response<bhttp::string_body> m{static_cast<bhttp::status>(res.status), version,
                                          std::move(res.body)};
    put_headers(m, res);
    m.content_length(m.body().size());
    m.keep_alive(keep);
    co_await bhttp::async_write(sock, m, token);
  }
  co_return !ec;
}

// Answers a request that could not be read, when there is anything to answer.
asio::awaitable<void> refuse(tcp::socket& sock, error_code read_error) {
  const error_code http_error = bhttp::error::end_of_stream;
  if (read_error.category() != http_error.category() ||
      read_error == bhttp::error::end_of_stream || read_error == bhttp::error::partial_message)
    co_return;
  const char* status = read_error == bhttp::error::header_limit
                           ? "431 Request Header Fields Too Large"
                           : "400 Bad Request";
  std::string text = std::string("HTTP/1.1 ") + status +
                     "\r\ncontent-length: 0\r\nconnection: close\r\ndate: " + http_date() + "\r\n\r\n";
  error_code ec;
  co_await asio::async_write(sock, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> session(tcp::socket sock, std::shared_ptr<const Ctx> ctx) {
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  sock.set_option(tcp::no_delay(true), ec);
  const Peer peer = peer_of(sock);
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<CappedBody> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await bhttp::async_read_header(sock, buf, parser, token);
    if (ec) {
      co_await refuse(sock, ec);
      break;
    }
    RawRequest& msg = parser.get();
    std::optional<size_t> limit = kBodyLimit;
    if (ctx->opts.body_limit) limit = ctx->opts.body_limit(sv(msg.method_string()), sv(msg.target()));
    msg.body().limit = limit.value_or(std::numeric_limits<size_t>::max());
    if (!parser.is_done()) {
      if (msg.version() >= 11 && iequals(sv(msg[bhttp::field::expect]), "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, msg.version()};
        co_await bhttp::async_write(sock, cont, token);
        if (ec) break;
      }
      co_await bhttp::async_read(sock, buf, parser, token);
      if (ec) {
        co_await refuse(sock, ec);
        break;
      }
    }
    const unsigned version = msg.version();
    const bool head = msg.method() == bhttp::verb::head;
    bool keep = parser.keep_alive();
    Response res = co_await call(ctx->root, to_request(msg, peer));
    if (res.upgrade) {
      bhttp::request<bhttp::empty_body> up(std::move(msg.base()));
      ws_accept(std::move(sock), std::move(up), std::move(res.upgrade));
      co_return;
    }
    keep = keep && !res.close;
    bool written = co_await write_response(sock, res, head, keep, version);
    if (!written || !keep) break;
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

void accept_next(std::shared_ptr<Listener> l, std::shared_ptr<const Ctx> ctx) {
  std::lock_guard lk(l->m);
  if (l->stopped) return;
  l->acceptor.async_accept(asio::make_strand(rt::io()), [l, ctx](error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      close_on_exec(sock.native_handle());
      auto ex = sock.get_executor();
      asio::co_spawn(ex, session(std::move(sock), ctx), asio::detached);
      accept_next(l, ctx);
      return;
    }
    // Out of descriptors or a connection reset before accept: try again shortly.
    auto t = std::make_shared<asio::steady_timer>(rt::io(), std::chrono::milliseconds(100));
    t->async_wait([t, l, ctx](const error_code&) { accept_next(l, ctx); });
  });
}

}  // namespace

Result<std::shared_ptr<Listener>> bind(const std::string& ipv4, uint16_t port) {
  error_code ec;
  auto addr = asio::ip::make_address_v4(ipv4, ec);
  if (ec) return Error(ec.message()).context("invalid IPv4 address " + ipv4);
  auto l = std::make_shared<Listener>(rt::io());
  auto& a = l->acceptor;
  a.open(tcp::v4(), ec);
  if (!ec) close_on_exec(a.native_handle());
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(tcp::endpoint(addr, port), ec);
  if (!ec) a.listen(128, ec);
  if (!ec) l->port = a.local_endpoint(ec).port();
  if (ec) return Error(ec.message());
  return l;
}

uint16_t local_port(const Listener& l) { return l.port; }

void serve(std::shared_ptr<Listener> listener, Handler root, ServerOptions opts) {
  auto ctx = std::make_shared<const Ctx>(Ctx{std::move(root), std::move(opts)});
  accept_next(std::move(listener), std::move(ctx));
}

void stop_server(Listener& l) {
  std::lock_guard lk(l.m);
  l.stopped = true;
  error_code ec;
  l.acceptor.close(ec);
}

}  // namespace http
