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

#include "http/http.hpp"
#include "http/websocket.hpp"
#include "rt.hpp"

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Largest body the fixture lets the server accept, except for targets under "/unlimited". The
// limit is inclusive: the oversized-body test gets 200 for 1024 bytes and 413 for 1025.
constexpr size_t kLimit = 1024;

// Links the upgrade callbacks on the server side to the test thread. handle is a plain pointer, so
// read it only after waiting on closed: it is written before the close callback is registered, and
// that callback sets the promise.
struct WsState {
  std::promise<void> closed;
  std::atomic<int> sent_ok{0};
  std::shared_ptr<http::WebSocket> handle;
};

http::Router test_routes(std::shared_ptr<WsState> ws_state) {
  http::Router r;
  r.get("/hello", [](http::Request&&, http::Reply reply) { reply(http::text(200, "hello")); });
  r.get("/peer", [](http::Request&& req, http::Reply reply) { reply(http::text(200, req.peer.ip())); });
  auto echo = [](http::Request&& req, http::Reply reply) { reply(http::text(200, req.body)); };
  // The last field marks a handler that reads the body. With it an oversized POST to "/echo" is
  // answered 413 without the handler; "/flag" leaves it out, so its handler runs and reports what
  // it was given.
  r.add({"POST", "/echo", echo, true});
  r.add({"POST", "/unlimited/echo", echo, true});
  r.add({"POST", "/flag", [](http::Request&& req, http::Reply reply) {
           reply(http::text(200, "too_large=" + std::to_string(req.body_too_large) +
                                     " stored=" + std::to_string(req.body.size())));
         }});
  r.get("/later", [](http::Request&&, http::Reply reply) {
    rt::blocking([reply] { reply(http::text(200, "later")); });  // answered from another thread
  });
  // The reply object is destroyed uncalled when the handler returns, and the client must still get
  // a 500 instead of waiting.
  r.get("/drop", [](http::Request&&, http::Reply) {});  // never answers
  r.get("/throw", [](http::Request&&, http::Reply) -> void { throw std::runtime_error("bug"); });
  // Here the handler has already returned when the exception is thrown on another thread, so a
  // catch around the handler call alone would not produce the 500 that the test expects.
  r.get("/throw-later", [](http::Request&&, http::Reply reply) {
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
    // Each call appends one piece and returns whether more will follow. The counter goes 0, 1, 2,
    // so the calls return true, true, false, and the last call both adds "part2" and ends the
    // body. Copies of the lambda share the counter through the pointer.
    res.stream = [n](std::string& out) {
      out += "part" + std::to_string((*n)++);
      return *n < 3;
    };
    reply(std::move(res));
  });
  r.get("/stream-fail", [](http::Request&&, http::Reply reply) {
    http::Response res = http::text(200, "");
    auto n = std::make_shared<int>(0);
    // The first call yields "first" and promises more; the second throws. By then the answer has
    // begun, so the failure has to show as a cut-off body, not as a 500.
    res.stream = [n](std::string& out) -> bool {
      if ((*n)++ > 0) throw std::runtime_error("disk gone");
      out += "first";
      return true;
    };
    reply(std::move(res));
  });
  enum class End { stay, close, drop };
  // Builds one handler per way of ending the connection. The three routes share the same WsState,
  // so their connections must not overlap within a test.
  auto live = [ws_state](End end) {
    return [ws_state, end](http::Request&& req, http::Reply reply) {
      // A request that is no valid upgrade gets the refusal as an ordinary HTTP answer, and the
      // upgrade callback is never set.
      if (auto refusal = http::ws_refusal(req)) return reply(std::move(*refusal));
      http::Response res;
      res.upgrade = [ws_state, end](std::shared_ptr<http::WebSocket> ws) {
        // Keeping the pointer lets a test call into the socket object after the connection has
        // ended.
        ws_state->handle = ws;
        http::ws_on_close(ws, [ws_state] { ws_state->closed.set_value(); });
        http::ws_send(ws, "one");
        // Only this second message reports back, so sent_ok ends at 1 although two messages go
        // out; a failed send would add 0.
        http::ws_send(ws, "two", [ws_state](bool ok) { ws_state->sent_ok += ok; });
        // The end is requested right after the sends, when the messages may still be queued. Both
        // must reach the client first, whichever way the connection ends.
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

class HttpServer : public ::testing::Test {
 protected:
  // Started once for the suite, before any server. The client calls in these tests block the test
  // thread, so the server's work has to run elsewhere.
  static void SetUpTestSuite() { rt::start(4); }

  void SetUp() override {
    // Port 0 lets the system pick a free port, which is then read back for the client. Fixed port
    // numbers could collide between test runs.
    auto l = http::bind("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().chain();
    listener_ = *l;
    port_ = http::local_port(*listener_);
    ASSERT_NE(port_, 0);
    http::ServerOptions opts;
    opts.body_limit = [](std::string_view, std::string_view target) -> std::optional<size_t> {
      if (target.starts_with("/unlimited")) return std::nullopt;
      return kLimit;
    };
    http::serve(listener_, test_routes(ws_).handler(), opts);
  }

  void TearDown() override { http::stop_server(*listener_); }

  // Only blocking calls are made on the socket, so nothing has to run io_.
  tcp::socket connect() {
    tcp::socket s(io_);
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
    return s;
  }

  static bhttp::request<bhttp::string_body> request(bhttp::verb method, std::string target,
                                                    std::string body = {}) {
    bhttp::request<bhttp::string_body> req{method, target, 11, std::move(body)};
    req.set(bhttp::field::host, "127.0.0.1");
    // Sets Content-Length from the body, which a GET or HEAD here does not need.
    if (method == bhttp::verb::post) req.prepare_payload();
    return req;
  }

  // Sends one request and blocks for its answer. Bytes read past that answer stay in buf_ for the
  // next call, so a test should use buf_ with a single connection.
  bhttp::response<bhttp::string_body> roundtrip(tcp::socket& s, bhttp::request<bhttp::string_body> req) {
    bhttp::write(s, req);
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    // The answer to a HEAD names a length but carries no body. Without this the parser would wait
    // for bytes that do not come.
    p.skip(req.method() == bhttp::verb::head);
    bhttp::read(s, buf_, p);
    return p.release();
  }

  // True when the server closed the connection (next read sees the end).
  bool closed_by_server(tcp::socket& s) {
    char c;
    beast::error_code ec;
    // Blocks until a byte or the end arrives; a surplus byte gives false. It reads the socket
    // directly, so leftovers in buf_ go unnoticed. A reset counts too, since closing a socket with
    // unread input can cause one.
    asio::read(s, asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  asio::io_context io_;
  beast::flat_buffer buf_;
  std::shared_ptr<http::Listener> listener_;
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
  EXPECT_EQ(h[bhttp::field::content_length], "5");
  // Had any body bytes followed, this answer would be garbled.
  auto g = roundtrip(s, request(bhttp::verb::get, "/hello"));
  EXPECT_EQ(g.body(), "hello");
}

TEST_F(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
  auto s = connect();
  auto req = request(bhttp::verb::post, "/echo", "12345");
  req.set(bhttp::field::expect, "100-continue");
  // The serializer remembers its position: write_header sends the header alone, and the later
  // write sends just the body. A server that waited for the body before its interim answer would
  // leave the read between them stuck.
  bhttp::request_serializer<bhttp::string_body> sr{req};
  bhttp::write_header(s, sr);
  bhttp::response<bhttp::empty_body> interim;
  bhttp::read(s, buf_, interim);
  EXPECT_EQ(interim.result(), bhttp::status::continue_);
  bhttp::write(s, sr);
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf_, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "12345");
}

TEST_F(HttpServer, OversizedBodyIsDrainedAndTheConnectionGoesOn) {
  auto s = connect();
  std::string big(kLimit + 1, 'x');
  // If the server left the refused body unread, its bytes would be parsed as the start of the next
  // request on this connection.
  auto refused = roundtrip(s, request(bhttp::verb::post, "/echo", big));
  EXPECT_EQ(refused.result_int(), 413);
  auto exact = roundtrip(s, request(bhttp::verb::post, "/echo", std::string(kLimit, 'y')));
  EXPECT_EQ(exact.result_int(), 200);
  EXPECT_EQ(exact.body().size(), kLimit);
  // A handler that does not read the body still runs, and sees the mark.
  auto flagged = roundtrip(s, request(bhttp::verb::post, "/flag", big));
  EXPECT_EQ(flagged.body(), "too_large=1 stored=0");
  auto chunked = request(bhttp::verb::post, "/flag", big);
  // Replaces Content-Length with chunked coding, so the server cannot tell the size from the
  // header and must count as it reads. What it had kept before passing the limit must be gone too,
  // hence stored=0.
  chunked.chunked(true);
  EXPECT_EQ(roundtrip(s, chunked).body(), "too_large=1 stored=0");
  auto after = roundtrip(s, request(bhttp::verb::get, "/hello"));
  EXPECT_EQ(after.body(), "hello");
  // Without a limit the body is kept whole.
  std::string huge(200 * 1024, 'z');
  EXPECT_EQ(roundtrip(s, request(bhttp::verb::post, "/unlimited/echo", huge)).body(), huge);
}

TEST_F(HttpServer, StreamedBodyIsChunked) {
  auto s = connect();
  auto res = roundtrip(s, request(bhttp::verb::get, "/stream"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(res.chunked());
  EXPECT_EQ(res.body(), "part0part1part2");
  // A HEAD on a stream gets the chunked header but no chunks; the plain request after it would be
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
  // The connection ended before the closing zero-length chunk, which is how a client tells a
  // truncated body from a complete one.
  EXPECT_EQ(ec, bhttp::error::partial_message);
}

TEST_F(HttpServer, HandlerThatFailsOrNeverAnswersGets500) {
  auto s = connect();
  // All three failures share one connection, which must stay usable after each 500.
  for (const char* target : {"/drop", "/throw", "/throw-later"}) {
    auto res = roundtrip(s, request(bhttp::verb::get, target));
    EXPECT_EQ(res.result_int(), 500) << target;
  }
  EXPECT_EQ(roundtrip(s, request(bhttp::verb::get, "/hello")).body(), "hello");
}

TEST_F(HttpServer, Http10WithoutKeepAliveIsClosedAfterTheAnswer) {
  auto s = connect();
  auto req = request(bhttp::verb::get, "/stream");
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
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(closed_by_server(s));
}

TEST_F(HttpServer, MalformedRequestIs400AndClose) {
  auto s = connect();
  // Written as raw text because the second line lacks its colon, which Beast's request type would
  // not produce.
  asio::write(s, asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost x\r\n\r\n")));
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf_, res);
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_TRUE(closed_by_server(s));
}

TEST_F(HttpServer, WebSocketSendsInOrderIgnoresInputAndReportsClose) {
  beast::websocket::stream<tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/live");
  beast::flat_buffer in;
  ws.read(in);
  EXPECT_EQ(beast::buffers_to_string(in.data()), "one");
  in.clear();
  ws.read(in);
  EXPECT_EQ(beast::buffers_to_string(in.data()), "two");
  ws.write(asio::buffer(std::string("ignored")));
  // Performs the closing handshake, so the server has answered the close by the time this returns;
  // its callback may still be on the way, hence the wait.
  ws.close(beast::websocket::close_code::normal);
  ASSERT_EQ(ws_->closed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ws_->sent_ok, 1);
  // After the end a send is refused, not queued.
  EXPECT_FALSE(http::ws_open(ws_->handle));
  std::promise<bool> late;
  http::ws_send(ws_->handle, "late", [&](bool ok) { late.set_value(ok); });
  auto f = late.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  // The refused message must not be left counted as pending.
  EXPECT_EQ(http::ws_pending(ws_->handle), 0u);
}

TEST_F(HttpServer, WebSocketEndFromServerComesAfterQueuedMessages) {
  // A close sends the close frame; a drop just ends the connection.
  const struct {
    const char* target;
    beast::error_code end;
  } cases[] = {{"/live-bye", beast::websocket::error::closed}, {"/live-drop", asio::error::eof}};
  for (const auto& c : cases) {
    // A promise takes one value, and both rounds use the same WsState. It must be replaced before
    // the handshake, since the server may report the close soon after it.
    ws_->closed = std::promise<void>();
    beast::websocket::stream<tcp::socket> ws(connect());
    ws.handshake("127.0.0.1", c.target);
    beast::flat_buffer in;
    std::vector<std::string> got;
    beast::error_code ec;
    for (;;) {
      ws.read(in, ec);
      if (ec) break;
      got.push_back(beast::buffers_to_string(in.data()));
      // read appends to the buffer; without clearing, the second message would come out as
      // "onetwo".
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
  EXPECT_EQ(res.body(), "Connection header did not include 'upgrade'");
}

TEST_F(HttpServer, BindReportsTheSystemErrorAndStopFreesThePort) {
  auto clash = http::bind("127.0.0.1", port_);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "Address already in use");
  // A host name is refused; the address must be numeric.
  EXPECT_FALSE(http::bind("localhost", 0));
  http::stop_server(*listener_);
  // The same port is bound at once, so stop_server must have released it by the time it returns.
  auto again = http::bind("127.0.0.1", port_);
  ASSERT_TRUE(again) << again.error().chain();
  listener_ = *again;  // TearDown stops this one
}

// ---- the upgrade checks, without a socket ----

TEST(HttpWebSocket, RefusalNamesTheFirstFailingCheck) {
  struct Case {
    const char* method;
    std::vector<http::Header> headers;
    int status;  // 0: accepted
    const char* text;
  };
  // Doubles as a test of loose matching: "Upgrade" is one item of a list, and the case of both
  // values differs from the names in the refusal texts.
  const std::vector<http::Header> good = {{"Connection", "keep-alive, Upgrade"},
                                          {"Upgrade", "WebSocket"},
                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                          {"Sec-WebSocket-Version", "13"}};
  auto without = [&](std::string_view name) {
    auto h = good;
    // The comparison is case-sensitive, so pass names spelled as in good. Otherwise nothing is
    // removed, and with() would add a second header.
    std::erase_if(h, [&](const http::Header& x) { return x.name == name; });
    return h;
  };
  auto with = [&](std::string_view name, std::string value) {
    auto h = without(name);
    h.push_back({std::string(name), std::move(value)});
    return h;
  };
  // Sixteen bytes encode to 22 characters plus "==", 24 in all. Seventeen bytes also give 24
  // characters, with a single "=", so checking the length alone would let that row through.
  const char* kBadKey = "`Sec-WebSocket-Key` header is not the base64 form of 16 bytes";
  // Two rows fail several checks at once and fix the order: a POST without headers is refused for
  // its method, and a GET without headers for Connection.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    http::Request req;
    req.method = c.method;
    req.headers = c.headers;
    auto r = http::ws_refusal(req);
    if (c.status == 0) {
      EXPECT_FALSE(r);
    } else {
      // Must be fatal, because the next lines dereference r.
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.text);
    }
  }
}

}  // namespace
