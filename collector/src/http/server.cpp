// HTTP/1.1 server on Beast: listener, accept loop with connection caps, one coroutine per
// connection. A request's head is read first and handed to the handler; its body is read only
// when the admitted handler asks (read_body, stream_body). Every read and write has an idle
// time-out on the tcp_stream.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <strings.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>
#include <limits>
#include <map>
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
// Beast keeps a field's name and value lengths in 16 bits, two bytes of which it adds itself.
constexpr size_t kFieldMax = std::numeric_limits<uint16_t>::max() - 2;
// The read buffer's ceiling: a head at the limit plus one read. It also bounds chunk headers
// and trailers, which Beast's parser does not count against the header limit.
constexpr size_t kBufferMax = kHeaderLimit + 64 * 1024;
constexpr size_t kPiece = 64 * 1024;  // one piece of a streamed body
// Descriptors kept back from the connection total: databases, log, KNX sockets, pipes.
constexpr size_t kFdReserve = 128;

// Beast's request parser, whose field store would throw (and so end the process from inside
// the read) on a name or value of 65,534 bytes or more, within the header limit or in a chunked
// trailer. Such a field ends the read with header_limit instead.
template <class Body>
class Parser : public bhttp::request_parser<Body> {
 public:
  Parser() = default;
  template <class Other>
  explicit Parser(Parser<Other>&& other)
      : bhttp::request_parser<Body>(static_cast<bhttp::request_parser<Other>&&>(other)) {}

 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    if (name_string.size() > kFieldMax || value.size() > kFieldMax) {
      ec = bhttp::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

using Head = Parser<bhttp::empty_body>;

// ---- connection caps ----

struct Slots {
  std::mutex m;
  std::map<std::pair<bool, std::array<uint8_t, 16>>, size_t> by_peer;
  size_t total = 0;
  size_t per_peer_max = 0;
  size_t total_max = 0;
  std::chrono::steady_clock::time_point last_warning{};
};

// One open connection's place in the counts, given back when the last holder is gone.
struct Slot {
  std::shared_ptr<Slots> slots;
  std::pair<bool, std::array<uint8_t, 16>> key;
  bool counted_per_peer = false;
  ~Slot() {
    std::lock_guard lk(slots->m);
    --slots->total;
    if (!counted_per_peer) return;
    auto it = slots->by_peer.find(key);
    if (it != slots->by_peer.end() && --it->second == 0) slots->by_peer.erase(it);
  }
};

size_t total_cap(size_t configured) {
  if (configured) return configured;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  size_t n = rl.rlim_cur;
  return n > 2 * kFdReserve ? n - kFdReserve : n / 2;
}

struct Ctx {
  Handler root;
  ServerOptions opts;
  std::shared_ptr<Slots> slots;
};

std::shared_ptr<Slot> take_slot(const Ctx& ctx, const Peer& peer) {
  Slots& s = *ctx.slots;
  const bool capped = !(ctx.opts.uncapped && ctx.opts.uncapped(peer));
  auto key = std::make_pair(peer.v6, peer.bytes);
  std::lock_guard lk(s.m);
  size_t mine = 0;
  if (auto it = s.by_peer.find(key); capped && it != s.by_peer.end()) mine = it->second;
  if ((capped && mine >= s.per_peer_max) || s.total >= s.total_max) {
    auto now = std::chrono::steady_clock::now();
    if (now - s.last_warning > std::chrono::seconds(10)) {
      s.last_warning = now;
      spdlog::warn("too many connections (from {}: {}, in all: {}); new ones are refused for now", peer.ip(),
                   mine, s.total);
    }
    return nullptr;
  }
  if (capped) ++s.by_peer[key];
  ++s.total;
  auto slot = std::make_shared<Slot>();
  slot->slots = ctx.slots;
  slot->key = key;
  slot->counted_per_peer = capped;
  return slot;
}

// ---- small helpers ----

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

Request to_request(const bhttp::request<bhttp::empty_body>& msg, const Peer& peer) {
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

auto token(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Results that arrive from other threads wake the connection's coroutine by cancelling a timer
// that never expires; the cancel is posted to the connection's strand, where the coroutine runs,
// so it cannot come before the wait has begun. A wake-up without news is harmless: the
// coroutine looks at the state and waits again.
struct Wakeup {
  explicit Wakeup(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  template <class Self>
  static void notify(const std::shared_ptr<Self>& self) {
    asio::post(self->timer.get_executor(), [self] { self->timer.cancel(); });
  }
};

}  // namespace

// ---- one request between the handler and its connection ----

// What a handler asked of the body.
struct BodyWant {
  bool stream = false;
  std::optional<uint64_t> limit;
  Request req;                                  // whole: the request to fill and hand back
  std::function<void(Request&&, int)> done;     // whole
  BodySink sink;                                // stream
};

struct BodySource : Wakeup {
  using Wakeup::Wakeup;
  std::mutex m;
  std::optional<Response> res;
  std::optional<BodyWant> want;
  bool asked = false;  // the body was asked for (once only)
  bool more = false;   // the stream's sink is ready for the next piece
  bool finished = false;  // the answer was taken; nothing more is served
  std::atomic<bool> replied{false};

  static void complete(const std::shared_ptr<BodySource>& s, Response r) {
    if (s->replied.exchange(true)) return;
    {
      std::lock_guard lk(s->m);
      s->res = std::move(r);
    }
    notify(s);
  }
  // A body asked for twice, or after the answer, is refused: nothing serves it any more.
  static void ask(const std::shared_ptr<BodySource>& s, BodyWant w) {
    bool refused = false;
    {
      std::lock_guard lk(s->m);
      refused = s->asked || s->finished;
      if (!refused) {
        s->asked = true;
        s->want = std::move(w);
      }
    }
    if (!refused) return notify(s);
    if (w.stream) {
      w.sink.end(400);
    } else {
      w.done(std::move(w.req), 400);
    }
  }
};

void read_body(Request&& req, uint64_t limit, std::function<void(Request&&, int status)> done) {
  std::shared_ptr<BodySource> src = std::move(req.source);
  if (!src) {  // the body is in memory already (or there is none)
    int status = req.body.size() > limit ? 413 : 0;
    done(std::move(req), status);
    return;
  }
  BodyWant w;
  w.limit = limit;
  w.req = std::move(req);
  w.done = std::move(done);
  BodySource::ask(src, std::move(w));
}

void stream_body(Request& req, std::optional<uint64_t> limit, BodySink sink) {
  std::shared_ptr<BodySource> src = std::move(req.source);
  if (!src) {
    if (limit && req.body.size() > *limit) return sink.end(413);
    if (req.body.empty()) return sink.end(0);
    auto end = sink.end;
    sink.piece(req.body, [end] { end(0); });
    return;
  }
  BodyWant w;
  w.stream = true;
  w.limit = limit;
  w.sink = std::move(sink);
  BodySource::ask(src, std::move(w));
}

Response body_refusal(int status) {
  switch (status) {
    case 413: return text(413, "Failed to buffer the request body: length limit exceeded");
    case 408: return text(408, "Failed to buffer the request body: timed out");
    default: return text(status, "Failed to buffer the request body");
  }
}

namespace {

// Answers 500 when every copy of a Reply is gone without being called.
struct ReplyGuard {
  explicit ReplyGuard(std::shared_ptr<BodySource> s) : src(std::move(s)) {}
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;
  std::shared_ptr<BodySource> src;
  ~ReplyGuard() { BodySource::complete(src, text(500, "Internal Server Error")); }
};

struct Conn {
  Conn(tcp::socket sock, const Ctx& c, Peer p) : stream(std::move(sock)), peer(p), ctx(c) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf{kBufferMax};
  Peer peer;
  const Ctx& ctx;
  const Timings& t() const { return ctx.opts.timings; }
};

// Writes the buffers, renewing the write time-out on every piece the peer takes.
template <class Buffers>
asio::awaitable<bool> write_all(Conn& c, const Buffers& buffers) {
  beast::buffers_suffix<Buffers> rest(buffers);
  error_code ec;
  while (beast::buffer_bytes(rest) > 0) {
    c.stream.expires_after(c.t().write);
    size_t n = co_await c.stream.async_write_some(rest, token(ec));
    if (ec) co_return false;
    rest.consume(n);
  }
  co_return true;
}

template <class Body>
asio::awaitable<bool> write_msg(Conn& c, bhttp::response<Body>& m) {
  bhttp::response_serializer<Body> sr{m};
  error_code ec;
  while (!sr.is_done()) {
    c.stream.expires_after(c.t().write);
    co_await bhttp::async_write_some(c.stream, sr, token(ec));
    if (ec) co_return false;
  }
  co_return true;
}

// After an answer whose request was not read whole: the peer's bytes are read and dropped for
// a short while, so that closing does not reset the connection before it has read the answer.
asio::awaitable<void> linger(Conn& c) {
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.expires_after(c.t().linger);
  std::array<char, 16384> scrap;
  while (!ec) co_await c.stream.async_read_some(asio::buffer(scrap), token(ec));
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
    Wakeup::notify(pending);
  });
  error_code ec;
  co_await pending->timer.async_wait(token(ec));
  co_return pending->step;
}

// Writes a streamed answer: chunked on HTTP/1.1, close-delimited on HTTP/1.0. A peer that takes
// nothing for the write time-out ends it, and with it the producer (and what it holds open).
asio::awaitable<bool> write_stream(Conn& c, Response& res, bool head, bool& keep, unsigned version) {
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
  error_code ec;
  while (!sr.is_header_done()) {
    c.stream.expires_after(c.t().write);
    co_await bhttp::async_write_header(c.stream, sr, token(ec));
    if (ec) co_return false;
  }
  if (head) co_return true;
  std::string piece;
  for (;;) {
    piece.clear();
    int step = co_await produce(res.stream, piece);
    if (step < 0) co_return false;  // the peer sees the body end without its last chunk
    if (!piece.empty()) {
      bool ok = chunked ? co_await write_all(c, bhttp::make_chunk(asio::buffer(piece)))
                        : co_await write_all(c, asio::buffer(piece));
      if (!ok) co_return false;
    }
    if (step == 0) break;
  }
  if (chunked) co_return co_await write_all(c, bhttp::make_chunk_last());
  co_return true;
}

asio::awaitable<bool> write_response(Conn& c, Response& res, bool head, bool& keep, unsigned version) {
  if (res.stream) co_return co_await write_stream(c, res, head, keep, version);
  bool bodiless = bodiless_status(res.status);
  if (head || bodiless) {
    // HEAD keeps the length of the body it does not send.
    bhttp::response<bhttp::empty_body> m{static_cast<bhttp::status>(res.status), version};
    put_headers(m, res);
    if (!bodiless) m.content_length(res.body.size());
    m.keep_alive(keep);
    co_return co_await write_msg(c, m);
  }
  bhttp::response<bhttp::string_body> m{static_cast<bhttp::status>(res.status), version, std::move(res.body)};
  put_headers(m, res);
  m.content_length(m.body().size());
  m.keep_alive(keep);
  co_return co_await write_msg(c, m);
}

// Answers a request that could not be read, when there is anything to answer.
asio::awaitable<void> refuse(Conn& c, error_code read_error) {
  const error_code http_error = bhttp::error::end_of_stream;
  int status = 0;
  if (read_error == bhttp::error::header_limit || read_error == bhttp::error::buffer_overflow) {
    status = 431;
  } else if (read_error.category() == http_error.category() && read_error != bhttp::error::end_of_stream &&
             read_error != bhttp::error::partial_message) {
    status = 400;
  }
  if (status == 0) co_return;  // time-out, reset or end: nobody to answer
  bhttp::response<bhttp::empty_body> m{static_cast<bhttp::status>(status), 11};
  m.set(bhttp::field::date, http_date());
  m.content_length(0);
  m.keep_alive(false);
  if (co_await write_msg(c, m)) co_await linger(c);
}

int body_status(const error_code& ec) {
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == beast::error::timeout) return 408;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  return 400;
}

// The state of one request's body on its connection.
struct BodyState {
  Head& head;
  bool taken = false;  // the head parser has become the body's parser
  bool open = false;   // body bytes are still to come
};

asio::awaitable<bool> continue_if_expected(Conn& c, Head& head) {
  const auto& msg = head.get();
  if (msg.version() < 11 || !iequals(sv(msg[bhttp::field::expect]), "100-continue")) co_return true;
  bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, msg.version()};
  co_return co_await write_msg(c, cont);
}

// Reads the whole body into out. Returns a body status.
asio::awaitable<int> read_whole(Conn& c, BodyState& b, uint64_t limit, std::string& out) {
  if (!b.open) co_return 0;
  if (auto n = b.head.content_length(); n && *n > limit) co_return 413;
  if (!co_await continue_if_expected(c, b.head)) co_return 400;
  Parser<bhttp::string_body> p(std::move(b.head));
  b.taken = true;
  p.body_limit(limit);
  error_code ec;
  while (!p.is_done()) {
    c.stream.expires_after(c.t().body);
    co_await bhttp::async_read_some(c.stream, c.buf, p, token(ec));
    if (ec) co_return body_status(ec);
  }
  b.open = false;
  out = std::move(p.get().body());
  co_return 0;
}

constexpr int kAbandoned = -1;  // the handler answered while the stream was running

// Hands the body to the sink piece by piece; the next piece is read once the sink asks.
asio::awaitable<int> read_pieces(Conn& c, BodyState& b, const std::shared_ptr<BodySource>& src,
                                 std::optional<uint64_t> limit, BodySink& sink) {
  if (!b.open) co_return 0;
  if (auto n = b.head.content_length(); n && limit && *n > *limit) co_return 413;
  if (!co_await continue_if_expected(c, b.head)) co_return 400;
  Parser<bhttp::buffer_body> p(std::move(b.head));
  b.taken = true;
  p.body_limit(limit.value_or(std::numeric_limits<std::uint64_t>::max()));
  std::vector<char> piece(kPiece);
  // Beast reads as much as the buffer has room for (at least 512 bytes): room for a whole piece,
  // so a large body does not arrive in hundreds of thousands of tiny pieces.
  c.buf.reserve(kPiece);
  error_code ec;
  while (!p.is_done()) {
    p.get().body().data = piece.data();
    p.get().body().size = piece.size();
    c.stream.expires_after(c.t().body);
    co_await bhttp::async_read_some(c.stream, c.buf, p, token(ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return body_status(ec);
    size_t n = piece.size() - p.get().body().size;
    if (n == 0) continue;
    {
      std::lock_guard lk(src->m);
      src->more = false;
    }
    sink.piece(std::string_view(piece.data(), n), [src] {
      {
        std::lock_guard lk(src->m);
        src->more = true;
      }
      Wakeup::notify(src);
    });
    for (;;) {
      {
        std::lock_guard lk(src->m);
        if (src->res) co_return kAbandoned;
        if (src->more) break;
      }
      co_await src->timer.async_wait(token(ec));
    }
  }
  b.open = false;
  co_return 0;
}

// Runs the handler on the request and serves what it asks until it answers.
asio::awaitable<Response> exchange(Conn& c, BodyState& b, std::shared_ptr<BodySource> src, Request req) {
  {
    auto guard = std::make_shared<ReplyGuard>(src);
    Reply reply = [guard](Response r) { BodySource::complete(guard->src, std::move(r)); };
    try {
      c.ctx.root(std::move(req), std::move(reply));
    } catch (const std::exception& e) {
      spdlog::error("request handler failed: {}", e.what());
      BodySource::complete(src, text(500, "Internal Server Error"));
    }
  }
  for (;;) {
    std::optional<Response> res;
    std::optional<BodyWant> want;
    {
      std::lock_guard lk(src->m);
      res = std::exchange(src->res, std::nullopt);
      if (!res) want = std::exchange(src->want, std::nullopt);
    }
    if (res) {
      std::lock_guard lk(src->m);
      src->finished = true;
      src->want.reset();  // asked for together with the answer: its callbacks hold the reply
      co_return std::move(*res);
    }
    if (want) {
      try {
        if (want->stream) {
          int status = co_await read_pieces(c, b, src, want->limit, want->sink);
          if (status != kAbandoned) want->sink.end(status);
        } else {
          int status = co_await read_whole(c, b, *want->limit, want->req.body);
          want->done(std::move(want->req), status);
        }
      } catch (const std::exception& e) {
        spdlog::error("request handler failed: {}", e.what());
        BodySource::complete(src, text(500, "Internal Server Error"));
      }
      continue;
    }
    error_code ec;
    co_await src->timer.async_wait(token(ec));
  }
}

// Serves requests on the connection until it ends. Returns true when the stream was handed to a
// WebSocket.
asio::awaitable<bool> serve_connection(Conn& c, const std::shared_ptr<Slot>& slot) {
  error_code ec;
  for (bool first = true;; first = false) {
    if (!first && c.buf.size() == 0) {
      // Idle keep-alive: the next request's first bytes.
      c.stream.expires_after(c.t().keep_alive);
      size_t n = co_await c.stream.async_read_some(c.buf.prepare(kPiece), token(ec));
      if (ec) co_return false;
      c.buf.commit(n);
    }
    Head head;
    head.header_limit(kHeaderLimit);
    head.body_limit(std::numeric_limits<std::uint64_t>::max());  // the route's limit: once read
    c.stream.expires_after(c.t().head);
    co_await bhttp::async_read_header(c.stream, c.buf, head, token(ec));
    if (ec) {
      co_await refuse(c, ec);
      co_return false;
    }
    const unsigned version = head.get().version();
    const bool is_head = head.get().method() == bhttp::verb::head;
    bool keep = head.keep_alive();
    BodyState body{head, false, !head.is_done()};
    auto src = std::make_shared<BodySource>(co_await asio::this_coro::executor);
    Request req = to_request(head.get(), c.peer);
    if (body.open) req.source = src;
    Response res = co_await exchange(c, body, src, std::move(req));
    if (res.upgrade) {
      if (body.taken) co_return false;
      ws_accept(std::move(c.stream), head.release(), std::move(res.upgrade), c.t(), slot);
      co_return true;
    }
    keep = keep && !res.close && !body.open;
    if (!co_await write_response(c, res, is_head, keep, version)) co_return false;
    if (!keep) {
      if (body.open) co_await linger(c);
      co_return false;
    }
    if (c.buf.capacity() > kPiece && c.buf.size() == 0) c.buf.shrink_to_fit();
  }
}

asio::awaitable<void> session(tcp::socket sock, std::shared_ptr<const Ctx> ctx, std::shared_ptr<Slot> slot,
                              Peer peer) {
  Conn c(std::move(sock), *ctx, peer);
  bool handed_over = false;
  try {
    handed_over = co_await serve_connection(c, slot);
  } catch (const std::exception& e) {
    spdlog::warn("HTTP connection from {} failed: {}", peer.ip(), e.what());
  }
  if (handed_over) co_return;
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.close();
}

// A connection past the caps: 503 written without waiting (the socket's buffer is empty), then
// closed, so it holds no descriptor.
void refuse_busy(tcp::socket& sock) {
  error_code ec;
  sock.non_blocking(true, ec);
  bhttp::response<bhttp::empty_body> m{bhttp::status::service_unavailable, 11};
  m.set(bhttp::field::date, http_date());
  m.set(bhttp::field::retry_after, "5");
  m.content_length(0);
  m.keep_alive(false);
  bhttp::write(sock, m, ec);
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
      Peer peer = peer_of(sock);
      if (auto slot = take_slot(*ctx, peer)) {
        auto ex = sock.get_executor();
        asio::co_spawn(ex, session(std::move(sock), ctx, std::move(slot), peer), [](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            spdlog::error("HTTP connection failed: {}", x.what());
          } catch (...) {
            spdlog::error("HTTP connection failed");
          }
        });
      } else {
        refuse_busy(sock);
      }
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
  auto slots = std::make_shared<Slots>();
  slots->per_peer_max = opts.per_peer;
  slots->total_max = total_cap(opts.total);
  auto ctx = std::make_shared<const Ctx>(Ctx{std::move(root), std::move(opts), std::move(slots)});
  accept_next(std::move(listener), std::move(ctx));
}

void stop_server(Listener& l) {
  std::lock_guard lk(l.m);
  l.stopped = true;
  error_code ec;
  l.acceptor.close(ec);
}

}  // namespace http
