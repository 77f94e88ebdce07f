// The server on a real socket at 127.0.0.1, driven by Beast as the client.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "http/http.hpp"
#include "http/websocket.hpp"
#include "http/rt.hpp"

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Some tests spell out numbers that depend on this: Content-Length 1025 is one more, and 5000 lies
// above the 4096 that /pieces allows. Change them together.
constexpr size_t kLimit = 1024;

// Shared between the test thread and handlers on the server's threads. A promise can be set only
// once, so a test that triggers the same event twice must put in a fresh one first.
struct WsState {
  std::promise<void> first_piece;
  std::promise<void> producer_gone;
  std::promise<void> closed;
  std::atomic<int> sent_ok{0};
  std::shared_ptr<http::WebSocket> handle;
};

// The handlers hold the state by shared pointer, so one that runs late still finds it alive.
http::Router test_routes(std::shared_ptr<WsState> ws_state) {
  http::Router r;
  r.get("/hello", [](http::Request&&, http::Reply reply) { reply(http::text(200, "hello")); });
  r.get("/peer", [](http::Request&& req, http::Reply reply) { reply(http::text(200, req.peer.ip())); });
  auto echo = [](http::Request&& req, http::Reply reply) { reply(http::text(200, req.body)); };
  r.add({"POST", "/echo", echo, true, kLimit});
  r.add({"POST", "/unlimited/echo", echo, true, std::numeric_limits<uint64_t>::max()});
  // Answers without reading the body.
  r.add({"POST", "/ignore", [](http::Request&& req, http::Reply reply) {
           // The size is 0 whatever the client announced, because this route does not ask for its
           // body.
           reply(http::text(200, "stored=" + std::to_string(req.body.size())));
         }});
  // Takes the body piece by piece; tells the test about the first piece.
  r.add({"POST", "/pieces", [ws_state](http::Request&& req, http::Reply reply) {
           struct Count {
             size_t pieces = 0, bytes = 0;
           };
           // Both callbacks of the sink run after the handler has returned, so the counters cannot
           // live on its stack.
           auto n = std::make_shared<Count>();
           http::BodySink sink;
           sink.piece = [n, ws_state](std::string_view piece, std::function<void()> more) {
             // Only the first piece sets the promise; setting it again would throw.
             if (n->pieces++ == 0) ws_state->first_piece.set_value();
             n->bytes += piece.size();
             rt::blocking(std::move(more));  // the next piece may be asked for from any thread
           };
           sink.end = [n, reply](int status) {
             // Status 0 means the body came through completely. Another value is the refusal to
             // send, and then no count is reported.
             if (status != 0) return reply(http::body_refusal(status));
             reply(http::text(200, "bytes=" + std::to_string(n->bytes)));
           };
           http::stream_body(req, kLimit * 4, std::move(sink));
         }});
  // A stream without end; its producer tells when it is let go.
  r.get("/endless", [ws_state](http::Request&&, http::Reply reply) {
    // Once the handler has returned, the stream callback is the only owner of the producer. Its
    // destructor therefore runs when the server lets go of the response, which is what the
    // time-out test waits for.
    struct Producer {
      std::shared_ptr<WsState> state;
      ~Producer() { state->producer_gone.set_value(); }
    };
    auto p = std::make_shared<Producer>();
    p->state = ws_state;
    http::Response res = http::text(200, "");
    res.stream = [p](std::string& out) {
      // Large pieces fill the socket buffers quickly when the client does not read.
      out.append(64 * 1024, 'x');
      return true;
    };
    reply(std::move(res));
  });
  r.get("/later", [](http::Request&&, http::Reply reply) {
    rt::blocking([reply] { reply(http::text(200, "later")); });  // answered from another thread
  });
  r.get("/drop", [](http::Request&&, http::Reply) {});  // never answers
  r.get("/throw", [](http::Request&&, http::Reply) -> void { throw std::runtime_error("bug"); });
  r.get("/throw-later", [](http::Request&&, http::Reply reply) {
    // The reply is captured without being used so that it outlives the handler. The failure then
    // really happens on the pool, and not when the handler returns.
    rt::blocking([reply]() -> void { throw std::runtime_error("bug on the pool"); });
  });
  r.get("/close", [](http::Request&&, http::Reply reply) {
    auto res = http::text(200, "bye");
    res.close = true;
    reply(std::move(res));
  });
  r.get("/stream", [](http::Request&&, http::Reply reply) {
    http::Response res = http::text(200, "");
    auto n = std::make_shared<int>(0);
    res.stream = [n](std::string& out) {
      out += "part" + std::to_string((*n)++);
      // The return value says whether more will follow, and the last call still carries data:
      // part0 and part1 return true, part2 raises the count to 3 and returns false.
      return *n < 3;
    };
    reply(std::move(res));
  });
  r.get("/stream-fail", [](http::Request&&, http::Reply reply) {
    http::Response res = http::text(200, "");
    auto n = std::make_shared<int>(0);
    res.stream = [n](std::string& out) -> bool {
      // The first call delivers data, so the failure comes when the answer has already begun.
      if ((*n)++ > 0) throw std::runtime_error("disk gone");
      out += "first";
      return true;
    };
    reply(std::move(res));
  });
  enum class End { stay, close, drop };
  // Builds the three live handlers, which differ only in what the server does after queuing its
  // two messages.
  auto live = [ws_state](End end) {
    return [ws_state, end](http::Request&& req, http::Reply reply) {
      // The checks come first: a request that is no proper upgrade gets a plain answer and no
      // socket is handed over.
      if (auto refusal = http::ws_refusal(req)) return reply(std::move(*refusal));
      http::Response res;
      res.upgrade = [ws_state, end](std::shared_ptr<http::WebSocket> ws) {
        ws_state->handle = ws;
        // Registered before the sends, so that a connection that ends early is still reported.
        http::ws_on_close(ws, [ws_state] { ws_state->closed.set_value(); });
        http::ws_send(ws, "one");
        // Adds 1 for a message that went out and 0 for one that did not.
        http::ws_send(ws, "two", [ws_state](bool ok) { ws_state->sent_ok += ok; });
        // Called while both messages may still be queued; the tests expect them to arrive all the
        // same.
        if (end == End::close) http::ws_close(ws);
        if (end == End::drop) http::ws_drop(ws);
      };
      reply(std::move(res));
    };
  };
  r.get("/live", live(End::stay));
  r.get("/live-bye", live(End::close));
  r.get("/live-drop", live(End::drop));
  return r;
}

// Gives each test its own server on a free port and blocking client helpers. The helpers share
// buf_, which may hold bytes read beyond one answer, so a test that changes connections with bytes
// left over has to clear it.
class HttpServer : public ::testing::Test {
 protected:
  // The worker threads are started once for the whole suite, not for each test.
  static void SetUpTestSuite() { rt::start(4); }

  void SetUp() override {
    listener_ = start({});
    // A fatal failure here skips the test body, so port_ is never used unset.
    ASSERT_TRUE(listener_);
    port_ = http::local_port(*listener_);
  }

  // A server on its own port; returns its listener (stopped at the end of the test).
  std::shared_ptr<http::Listener> start(http::ServerOptions opts) {
    // Port 0 lets the system pick a free one, so tests running side by side do not collide;
    // local_port then tells which.
    auto l = http::bind("127.0.0.1", 0);
    EXPECT_TRUE(l) << l.error().chain();
    if (!l) return nullptr;
    http::serve(*l, test_routes(ws_).handler(), std::move(opts));
    extra_.push_back(*l);
    return *l;
  }

  void TearDown() override {
    // The listener from SetUp is in this list too, since it also comes from start. One test stops
    // it earlier by itself, so stop_server has to accept a second call.
    for (auto& l : extra_) http::stop_server(*l);
  }

  tcp::socket connect(const char* from = "127.0.0.1", uint16_t port = 0) {
    tcp::socket s(io_);
    s.open(tcp::v4());
    // Binding the client side to another loopback address makes the server see a different peer.
    // Source port 0 leaves the port to the system.
    s.bind({asio::ip::make_address_v4(from), 0});
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port ? port : port_});
    return s;
  }

  bhttp::response<bhttp::string_body> read_response(tcp::socket& s, beast::error_code& ec) {
    bhttp::response_parser<bhttp::string_body> p;
    // Lifts the limit of Beast's own parser, so that a large answer is not refused on the client
    // side.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::read(s, buf_, p, ec);
    return p.release();
  }

  // Sends raw bytes and reads one answer.
  bhttp::response<bhttp::string_body> raw(tcp::socket& s, const std::string& bytes) {
    asio::write(s, asio::buffer(bytes));
    beast::error_code ec;
    auto res = read_response(s, ec);
    EXPECT_FALSE(ec) << ec.message();
    return res;
  }

  static bhttp::request<bhttp::string_body> request(bhttp::verb method, std::string target,
                                                    std::string body = {}) {
    bhttp::request<bhttp::string_body> req{method, target, 11, std::move(body)};
    req.set(bhttp::field::host, "127.0.0.1");
    // Sets Content-Length. Without it the server could not tell where the body ends.
    if (method == bhttp::verb::post) req.prepare_payload();
    return req;
  }

  bhttp::response<bhttp::string_body> roundtrip(tcp::socket& s, bhttp::request<bhttp::string_body> req) {
    bhttp::write(s, req);
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD announces a length but carries no body; without this the parser would wait
    // for bytes that do not come.
    p.skip(req.method() == bhttp::verb::head);
    bhttp::read(s, buf_, p);
    return p.release();
  }

  // True when the server closed the connection (next read sees the end).
  bool closed_by_server(tcp::socket& s) {
    char c;
    beast::error_code ec;
    // Blocks until a byte or the end arrives. A reset counts as closed as well, since a server
    // that closes with unread input may cause one. Bytes already in buf_ are not seen here.
    asio::read(s, asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // Never run: the client uses blocking calls only and needs the context just to create sockets.
  asio::io_context io_;
  beast::flat_buffer buf_;
  std::shared_ptr<http::Listener> listener_;
  std::vector<std::shared_ptr<http::Listener>> extra_;
  uint16_t port_ = 0;
  std::shared_ptr<WsState> ws_ = std::make_shared<WsState>();
};

TEST_F(HttpServer, KeepAliveServesSeveralRequestsWithPeerAddress) {
  auto s = connect();
  auto a = roundtrip(s, request(bhttp::verb::get, "/hello"));
  EXPECT_EQ(a.result_int(), 200);
  EXPECT_EQ(a.body(), "hello");
  EXPECT_EQ(a[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_TRUE(a.keep_alive());
  auto b = roundtrip(s, request(bhttp::verb::get, "/peer"));
  EXPECT_EQ(b.body(), "127.0.0.1");
  // Answered from a pool thread, and still the connection stays in step for the next request.
  auto c = roundtrip(s, request(bhttp::verb::get, "/later"));
  EXPECT_EQ(c.body(), "later");
  auto d = roundtrip(s, request(bhttp::verb::get, "/nowhere"));
  EXPECT_EQ(d.result_int(), 404);
  EXPECT_EQ(d.body(), "");
}

TEST_F(HttpServer, HeadKeepsLengthAndSendsNoBody) {
  auto s = connect();
  auto h = roundtrip(s, request(bhttp::verb::head, "/hello"));
  EXPECT_EQ(h.result_int(), 200);
  // The length is that of the body GET would send, hello with 5 bytes.
  EXPECT_EQ(h[bhttp::field::content_length], "5");
  // Had any body bytes followed, this answer would be garbled.
  auto g = roundtrip(s, request(bhttp::verb::get, "/hello"));
  EXPECT_EQ(g.body(), "hello");
}

TEST_F(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
  auto s = connect();
  auto req = request(bhttp::verb::post, "/echo", "12345");
  req.set(bhttp::field::expect, "100-continue");
  // The serializer remembers that the header is out, so the second write with it sends only the
  // body.
  bhttp::request_serializer<bhttp::string_body> sr{req};
  bhttp::write_header(s, sr);
  bhttp::response<bhttp::empty_body> interim;
  // This read would hang if the server waited for the body before inviting it.
  bhttp::read(s, buf_, interim);
  EXPECT_EQ(interim.result(), bhttp::status::continue_);
  bhttp::write(s, sr);
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf_, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "12345");
}

TEST_F(HttpServer, BodyIsReadOnlyWhenTheRouteAsksAndWithinItsLimit) {
  auto s = connect();
  // Exactly the limit must pass; the limit itself is still allowed.
  auto exact = roundtrip(s, request(bhttp::verb::post, "/echo", std::string(kLimit, 'y')));
  EXPECT_EQ(exact.result_int(), 200);
  EXPECT_EQ(exact.body().size(), kLimit);
  EXPECT_TRUE(exact.keep_alive());
  std::string huge(200 * 1024, 'z');
  EXPECT_EQ(roundtrip(s, request(bhttp::verb::post, "/unlimited/echo", huge)).body(), huge);
  auto chunked = request(bhttp::verb::post, "/echo", std::string(kLimit + 1, 'c'));
  // Replaces the Content-Length, so the server does not learn the size in advance and has to count
  // the 1025 bytes as they come.
  chunked.chunked(true);
  auto refused = roundtrip(s, chunked);  // told while reading
  EXPECT_EQ(refused.result_int(), 413);
  EXPECT_EQ(refused.body(), "Failed to buffer the request body: length limit exceeded");
  // The rest of the refused body may still be on its way, so the connection cannot carry another
  // request.
  EXPECT_FALSE(refused.keep_alive());

  // Only heads are sent: every answer comes without a byte of the body, and without the
  // "100 Continue" that would invite it.
  const struct {
    const char* target;
    const char* length;
    int status;
    const char* body;
  } heads[] = {
      {"/echo", "1025", 413, "Failed to buffer the request body: length limit exceeded"},
      {"/ignore", "4294967296", 200, "stored=0"},
      {"/nowhere", "4294967296", 404, ""},
      {"/hello", "4294967296", 405, ""},
  };
  // Each case needs a new connection because the server ends it rather than wait for the announced
  // body. The length 4294967296 is one more than 32 bits can hold.
  for (const auto& h : heads) {
    SCOPED_TRACE(h.target);
    auto c = connect();
    // An unwanted 100 Continue would be read here as the answer and fail the status check.
    auto res = raw(c, std::string("POST ") + h.target + " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" +
                          "Content-Length: " + h.length + "\r\n\r\n");
    EXPECT_EQ(res.result_int(), h.status);
    EXPECT_EQ(res.body(), h.body);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(closed_by_server(c));
  }
}

TEST_F(HttpServer, StreamedRequestBodyReachesTheHandlerAsItArrives) {
  auto s = connect();
  // One half is 1536 bytes and both are 3072, which stays under the route's 4096.
  const std::string half(3 * kLimit / 2, 'p');
  asio::write(s, asio::buffer("POST /pieces HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(2 * half.size()) + "\r\n\r\n" + half));
  // The handler sees the first half while the second has not been sent.
  ASSERT_EQ(ws_->first_piece.get_future().wait_for(10s), std::future_status::ready);
  // Sent only after the first piece was seen. A server that collects the whole body first would
  // have failed the wait above.
  asio::write(s, asio::buffer(half));
  beast::error_code ec;
  auto res = read_response(s, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.body(), "bytes=" + std::to_string(2 * half.size()));
  // The body was read to its end, so the connection can be used again, as the next request shows.
  EXPECT_TRUE(res.keep_alive());
  EXPECT_EQ(roundtrip(s, request(bhttp::verb::get, "/hello")).body(), "hello");
  // Past its limit (here 4 KiB) the stream is refused before a piece is read.
  auto big = raw(s, "POST /pieces HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(big.result_int(), 413);
}

// Header fields around the size Beast's field store can hold (65,533 bytes), and past the
// header limit: answered 431, and the server goes on serving.
TEST_F(HttpServer, OversizedHeaderFieldsAre431AndTheServerGoesOn) {
  enum class Where { name, value, cookie, trailer, upgrade };
  // Writes the request by hand so that the size of one field is exact. Name and value are counted
  // separately, so big alone is what reaches the limit.
  auto request_with = [](Where w, size_t n) {
    std::string big(n, 'a');
    switch (w) {
      case Where::name: return "GET /hello HTTP/1.1\r\nHost: x\r\n" + big + ": 1\r\n\r\n";
      case Where::value: return "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n";
      // The prefix bv_auth= takes 8 characters, so the whole cookie value is again n long.
      case Where::cookie: return "GET /hello HTTP/1.1\r\nHost: x\r\nCookie: bv_auth=" + big.substr(8) + "\r\n\r\n";
      case Where::trailer:
        return "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3\r\nabc\r\n0\r\nX-Trail: " + big + "\r\n\r\n";
      case Where::upgrade:
        return "GET /live HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Protocol: " + big + "\r\n\r\n";
    }
    return std::string();
  };
  const struct {
    Where where;
    size_t size;
    int status;
  } cases[] = {
      {Where::name, 65533, 200},    {Where::name, 65534, 431},    {Where::name, 131072, 431},
      {Where::value, 65533, 200},   {Where::value, 65534, 431},   {Where::value, 131072, 431},
      {Where::cookie, 65533, 200},  {Where::cookie, 65534, 431},  {Where::cookie, 131072, 431},
      {Where::trailer, 65533, 200}, {Where::trailer, 65534, 431}, {Where::trailer, 131072, 431},
      {Where::upgrade, 65533, 101}, {Where::upgrade, 65534, 431}, {Where::upgrade, 131072, 431},
  };
  // For each kind of field 65533 bytes pass and one more is refused. 131072 lies far beyond, where
  // the overall header limit may answer first.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.where)) + " " + std::to_string(c.size));
    auto s = connect();
    asio::write(s, asio::buffer(request_with(c.where, c.size)));
    bhttp::response_parser<bhttp::string_body> p;
    p.skip(c.status == 101);
    beast::error_code ec;
    bhttp::read(s, buf_, p, ec);
    // After an upgrade the server sends at once, so message bytes may have been read along with
    // the head. They must not leak into the next case.
    buf_.clear();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(p.get().result_int(), c.status);
    if (c.where == Where::trailer && c.status == 200) EXPECT_EQ(p.get().body(), "abc");
    // A new connection shows that the server itself survived, not just that it sent an answer.
    auto after = connect();
    EXPECT_EQ(roundtrip(after, request(bhttp::verb::get, "/hello")).body(), "hello");
  }
}

TEST_F(HttpServer, IdleConnectionsAndStalledPeersAreEndedByTheTimeOuts) {
  http::ServerOptions opts;
  const auto short_wait = 300ms;
  opts.timings.head = opts.timings.keep_alive = opts.timings.body = opts.timings.write = short_wait;
  // A second server with short waits; the one from SetUp keeps its default timings. Its port is
  // passed to connect explicitly.
  uint16_t port = http::local_port(*start(opts));
  struct Case {
    const char* what;
    std::string sent;
  };
  // Each case stops at another stage, so each exercises a different wait: for the head, for the
  // next request, for a buffered body and for a streamed one.
  const Case cases[] = {
      {"half a head", "GET /hello HTTP/1.1\r\nHost: x\r\n"},
      {"idle after an answer", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"half a body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"},
      {"half a streamed body", "POST /pieces HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = connect("127.0.0.1", port);
    asio::write(s, asio::buffer(c.sent));
    // Whatever was answered, the connection ends without the peer doing anything more.
    std::string rest;
    beast::error_code ec;
    // Reads to the end of the connection. An answer that arrives before it is collected but not
    // judged.
    asio::read(s, asio::dynamic_buffer(rest), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  // A reader that stops reading: the write time-out ends the answer and lets its producer go.
  auto s = connect("127.0.0.1", port);
  // A small receive buffer fills soon, so the server's write stalls early and its time-out can
  // start.
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  asio::write(s, asio::buffer(std::string("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_EQ(ws_->producer_gone.get_future().wait_for(30s), std::future_status::ready);
}

TEST_F(HttpServer, ConnectionsAreCappedPerPeerAndInAll) {
  http::ServerOptions opts;
  opts.per_peer = 2;
  opts.total = 3;
  opts.uncapped = [](const http::Peer& p) { return p.ip() == "127.0.0.9"; };
  // Replaces port_, so the connect calls below reach the capped server without naming a port.
  port_ = http::local_port(*start(opts));
  // Returns 0 when no answer could be read. The read resets the error of the write, because a
  // refused connection may already be closing while its 503 can still be read. The buffer is
  // cleared since calls alternate between sockets.
  auto served = [&](tcp::socket& s) {
    beast::error_code ec;
    bhttp::write(s, request(bhttp::verb::get, "/hello"), ec);
    auto res = read_response(s, ec);
    buf_.clear();
    return ec ? 0 : res.result_int();
  };
  auto a1 = connect("127.0.0.1");
  auto a2 = connect("127.0.0.1");
  // Both connections stay open after their answers and go on counting against the caps.
  ASSERT_EQ(served(a1), 200);
  ASSERT_EQ(served(a2), 200);
  auto a3 = connect("127.0.0.1");
  // Third from this address with 2 allowed, although only 2 of 3 places in all are taken.
  EXPECT_EQ(served(a3), 503);
  auto b1 = connect("127.0.0.2");
  EXPECT_EQ(served(b1), 200);  // another address is served meanwhile
  auto b2 = connect("127.0.0.2");
  // Only the second from its address, but a1, a2 and b1 already fill the 3 places.
  EXPECT_EQ(served(b2), 503);  // the total is reached
  a1.close();
  // The place comes free once the server has seen the close.
  int status = 0;
  // The server notices the close in its own time, so this tries up to 200 times with 20 ms
  // between, about 4 seconds of pauses.
  for (int i = 0; i < 200 && status != 200; ++i) {
    auto again = connect("127.0.0.9");
    status = served(again);
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(HttpServer, StreamedBodyIsChunked) {
  auto s = connect();
  auto res = roundtrip(s, request(bhttp::verb::get, "/stream"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(res.chunked());
  EXPECT_EQ(res.body(), "part0part1part2");
  // HEAD must show the same framing header without sending a chunk; the request after it would be
  // garbled otherwise.
  auto head = roundtrip(s, request(bhttp::verb::head, "/stream"));
  EXPECT_TRUE(head.chunked());
  EXPECT_EQ(roundtrip(s, request(bhttp::verb::get, "/hello")).body(), "hello");
}

TEST_F(HttpServer, FailingStreamEndsTheConnection) {
  auto s = connect();
  bhttp::write(s, request(bhttp::verb::get, "/stream-fail"));
  bhttp::response<bhttp::string_body> res;
  beast::error_code ec;
  bhttp::read(s, buf_, res, ec);
  // The status is already sent and cannot become a 500. Ending without the final chunk is how the
  // client learns that the answer is incomplete.
  EXPECT_EQ(ec, bhttp::error::partial_message);
}

TEST_F(HttpServer, HandlerThatFailsOrNeverAnswersGets500) {
  auto s = connect();
  // The three share one connection, so a failed handler costs an answer and not the connection.
  for (const char* target : {"/drop", "/throw", "/throw-later"}) {
    auto res = roundtrip(s, request(bhttp::verb::get, target));
    EXPECT_EQ(res.result_int(), 500) << target;
  }
  EXPECT_EQ(roundtrip(s, request(bhttp::verb::get, "/hello")).body(), "hello");
}

TEST_F(HttpServer, Http10WithoutKeepAliveIsClosedAfterTheAnswer) {
  auto s = connect();
  auto req = request(bhttp::verb::get, "/stream");
  // 10 stands for HTTP/1.0, where a connection is not kept open unless asked.
  req.version(10);
  auto res = roundtrip(s, req);
  EXPECT_EQ(res.version(), 10u);
  EXPECT_EQ(res.body(), "part0part1part2");  // no chunking on HTTP/1.0: the end of data ends it
  EXPECT_TRUE(closed_by_server(s));
}

TEST_F(HttpServer, CloseFlagEndsTheConnection) {
  auto s = connect();
  auto res = roundtrip(s, request(bhttp::verb::get, "/close"));
  EXPECT_EQ(res.body(), "bye");
  // The client is told in the header before the connection ends, so it does not try to reuse it.
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(closed_by_server(s));
}

TEST_F(HttpServer, MalformedRequestIs400AndClose) {
  auto s = connect();
  // The colon after Host is missing. The server cannot know where the next request would start, so
  // it has to close.
  asio::write(s, asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost x\r\n\r\n")));
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf_, res);
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_TRUE(closed_by_server(s));
}

TEST_F(HttpServer, WebSocketSendsInOrderIgnoresInputAndReportsClose) {
  // The stream takes over the connected socket; from here on the client speaks in WebSocket
  // frames.
  beast::websocket::stream<tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/live");
  beast::flat_buffer in;
  ws.read(in);
  EXPECT_EQ(beast::buffers_to_string(in.data()), "one");
  in.clear();
  ws.read(in);
  EXPECT_EQ(beast::buffers_to_string(in.data()), "two");
  // The server has no use for the message but must still read past it, or it would not reach the
  // close frame behind it.
  ws.write(asio::buffer(std::string("ignored")));
  ws.close(beast::websocket::close_code::normal);
  // The state checks below hold only after the server has seen the end, so they wait for its
  // report.
  ASSERT_EQ(ws_->closed.get_future().wait_for(10s), std::future_status::ready);
  // Two messages were sent, but only the second one has a callback that counts.
  EXPECT_EQ(ws_->sent_ok, 1);
  // After the end a send is refused, not queued.
  EXPECT_FALSE(http::ws_open(ws_->handle));
  std::promise<bool> late;
  // The callback must run even for a refused send, or a caller waiting for it would hang.
  http::ws_send(ws_->handle, "late", [&](bool ok) { late.set_value(ok); });
  auto f = late.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_EQ(http::ws_pending(ws_->handle), 0u);
}

TEST_F(HttpServer, WebSocketEndFromServerComesAfterQueuedMessages) {
  // A close sends the close frame; a drop just ends the connection.
  const struct {
    const char* target;
    beast::error_code end;
  } cases[] = {{"/live-bye", beast::websocket::error::closed}, {"/live-drop", asio::error::eof}};
  for (const auto& c : cases) {
    // The previous round has used up the promise, and it is replaced before the handshake that
    // lets the handler set it.
    ws_->closed = std::promise<void>();
    beast::websocket::stream<tcp::socket> ws(connect());
    ws.handshake("127.0.0.1", c.target);
    beast::flat_buffer in;
    std::vector<std::string> got;
    beast::error_code ec;
    // Reads until the connection ends. The error then tells how it ended: closed after a close
    // frame, eof when the connection was simply dropped.
    for (;;) {
      ws.read(in, ec);
      if (ec) break;
      got.push_back(beast::buffers_to_string(in.data()));
      in.clear();
    }
    EXPECT_EQ(ec, c.end) << c.target << ": " << ec.message();
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"})) << c.target;
    ASSERT_EQ(ws_->closed.get_future().wait_for(10s), std::future_status::ready) << c.target;
  }
}

TEST_F(HttpServer, PlainGetOnUpgradeRouteIsRefused) {
  auto s = connect();
  auto res = roundtrip(s, request(bhttp::verb::get, "/live"));
  EXPECT_EQ(res.result_int(), 400);
  // An ordinary GET has no Connection header, which is the first header checked, so that is the
  // one named.
  EXPECT_EQ(res.body(), "Connection header did not include 'upgrade'");
}

TEST_F(HttpServer, BindReportsTheSystemErrorAndStopFreesThePort) {
  auto clash = http::bind("127.0.0.1", port_);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "Address already in use");
  // bind takes a numeric address; a host name is refused and not looked up.
  EXPECT_FALSE(http::bind("localhost", 0));
  http::stop_server(*listener_);
  // Binding the same port again right away shows that stopping has released it by the time it
  // returns.
  auto again = http::bind("127.0.0.1", port_);
  ASSERT_TRUE(again) << again.error().chain();
  extra_.push_back(*again);  // TearDown stops this one
}

// ---- the upgrade checks, without a socket ----

TEST(HttpWebSocket, RefusalNamesTheFirstFailingCheck) {
  struct Case {
    const char* method;
    std::vector<http::Header> headers;
    int status;  // 0: accepted
    const char* text;
  };
  // A valid set that also shows the tolerance: upgrade is found inside a list, and neither it nor
  // websocket depends on case.
  const std::vector<http::Header> good = {{"Connection", "keep-alive, Upgrade"},
                                          {"Upgrade", "WebSocket"},
                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                          {"Sec-WebSocket-Version", "13"}};
  // Names are compared exactly here, so they must be spelled as in good. with builds on this and
  // puts the replaced header at the end.
  auto without = [&](std::string_view name) {
    auto h = good;
    std::erase_if(h, [&](const http::Header& x) { return x.name == name; });
    return h;
  };
  auto with = [&](std::string_view name, std::string value) {
    auto h = without(name);
    h.push_back({std::string(name), std::move(value)});
    return h;
  };
  // 16 bytes take 24 base64 characters, the last two being padding. The cases miss this form in
  // different ways: empty, free text, no padding, 17 bytes, and a foreign character.
  const char* kBadKey = "`Sec-WebSocket-Key` header is not the base64 form of 16 bytes";
  const Case cases[] = {
      {"GET", good, 0, ""},
      {"HEAD", good, 405, "Request method must be `GET`"},
      {"POST", {}, 405, "Request method must be `GET`"},
      {"GET", without("Connection"), 400, "Connection header did not include 'upgrade'"},
      {"GET", with("Upgrade", "h2c"), 400, "`Upgrade` header did not include 'websocket'"},
      {"GET", without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
      {"GET", with("Sec-WebSocket-Key", ""), 400, kBadKey},
      {"GET", with("Sec-WebSocket-Key", "not base64 at all, sorry"), 400, kBadKey},
      {"GET", with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"), 400, kBadKey},      // padding cut off
      {"GET", with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZSE="), 400, kBadKey},    // 17 bytes
      {"GET", with("Sec-WebSocket-Key", "dGhlIHNhbXBs*SBub25jZQ=="), 400, kBadKey},    // outside the alphabet
      {"GET", with("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAA=="), 0, ""},
      {"GET", with("Sec-WebSocket-Version", "8"), 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET", {}, 400, "Connection header did not include 'upgrade'"},
  };
  // The first failing check decides: POST without headers is refused for its method, GET without
  // headers for Connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    http::Request req;
    req.method = c.method;
    req.headers = c.headers;
    auto r = http::ws_refusal(req);
    if (c.status == 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.text);
    }
  }
}

}  // namespace
