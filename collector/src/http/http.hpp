#pragma once
// Our HTTP/1.1 layer, as handlers see it. Beast and Asio stay inside http/*.cpp.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace http {

// The peer's socket address. IPv4-mapped IPv6 addresses are kept as they arrived (v6 with the
// mapped bytes); callers that classify peers decide how to treat them.
struct Peer {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // v4: first 4 bytes
  uint16_t port = 0;
  std::string ip() const;           // text form without port
};

struct Header {
  std::string name;   // as received
  std::string value;
};

struct BodySource;  // the unread body of a request, still on its connection (server side)

struct Request {
  std::string method;                 // "GET", "POST", ... ("HEAD" stays "HEAD")
  std::string target;                 // request target as received: path[?query]
  std::string path;                   // path part, not decoded
  std::optional<std::string> query;   // query text after '?', byte for byte (present but empty: "")
  std::vector<Header> headers;
  std::string body;                   // filled by read_body (routes that read a body: before the handler)
  std::shared_ptr<BodySource> source; // the body not read yet; null when none follows
  Peer peer;
  std::map<std::string, std::string> params;  // path parameters, percent-decoded

  // First header with that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // Replaces every header of that name by one with the value.
  void set_header(std::string_view name, std::string value);
};

struct WebSocket;  // server-side WebSocket, see websocket.hpp

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Streamed body (chunked): called repeatedly on the blocking pool; appends to out and returns
  // true while more follows, false after the last piece. A producer that throws ends the
  // connection without the closing chunk, so the peer sees the body cut off. Not called for HEAD.
  std::function<bool(std::string& out)> stream;
  // WebSocket upgrade: when set, the server completes the handshake and hands the socket over.
  std::function<void(std::shared_ptr<WebSocket>)> upgrade;
  bool close = false;  // close the connection after this answer

  Response& header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
};

// Answers. "json" writes the value with members in key byte order (nlohmann's default object).
Response text(int status, std::string body);                  // text/plain; charset=utf-8
Response empty(int status);                                    // no body
Response raw_json(int status, std::string body);              // application/json, body as given

// Reply callback: may be called once, from any thread (later calls are ignored). When every copy
// is dropped without a call, or the handler throws, the request is answered 500.
using Reply = std::function<void(Response)>;
using Handler = std::function<void(Request&&, Reply)>;

// Request bodies are read only once the request is admitted: nothing of a body is read (and no
// "100 Continue" sent) before a handler asks with one of these. A request answered without its
// body being read ends its connection after the answer.
//
// Status of a body read: 0 read whole; 413 past the limit (told from Content-Length before a
// byte is read, or while reading a chunked body); 408 the peer sent nothing for the body
// time-out; 400 a malformed or cut-off body (the connection is gone then).
//
// read_body: the whole body, at most `limit` bytes, into req.body; done runs once on an io
// thread. A request whose body is already in req.body (made in memory) is checked against the
// limit only.
void read_body(Request&& req, uint64_t limit, std::function<void(Request&&, int status)> done);

// The body handed over in pieces as they arrive, never held whole.
struct BodySink {
  // One piece; valid until `more` is called, which asks for the next one (from any thread).
  std::function<void(std::string_view piece, std::function<void()> more)> piece;
  // Runs once: 0 after the last piece, otherwise a status as above.
  std::function<void(int status)> end;
};
// Streams the body to the sink; nullopt: no limit. Runs the sink's calls on an io thread.
void stream_body(Request& req, std::optional<uint64_t> limit, BodySink sink);
// The text of a failed body read (plain text answer of that status).
Response body_refusal(int status);

constexpr uint64_t kBodyLimit = 268435456;  // 256 MiB

// Router: exact paths, {param} segments and a trailing {*rest}. GET routes also answer HEAD.
// No match: 404; path matches but method does not: 405 — both with empty bodies.
struct Route {
  std::string method;   // "GET", "POST", "PUT", "PATCH", "DELETE", or "*" for any method
  std::string pattern;  // "/api/plants/{id}", "/p/{id}/{*rest}"
  Handler handler;
  bool reads_body = false;  // the router reads the whole body before the handler runs
  uint64_t body_limit = kBodyLimit;  // with reads_body: a larger body answers 413
};

class Router {
 public:
  Router& add(Route r);
  Router& get(std::string pattern, Handler h);
  // Dispatches one request. Fills req.params. Path segments are percent-decoded;
  // invalid percent escapes or invalid UTF-8 answer 400.
  void operator()(Request&& req, Reply reply) const;
  Handler handler() const;  // a copy of this router as a plain handler

 private:
  std::vector<Route> routes_;
};

// Listener: IPv4 with address reuse (never port reuse), backlog 128.
struct Listener;
Result<std::shared_ptr<Listener>> bind(const std::string& ipv4, uint16_t port);
uint16_t local_port(const Listener&);

using ms = std::chrono::milliseconds;

// Every wait of the server. Idle time-outs are renewed on every piece that moves, so a long
// transfer over a slow link passes; none of them bounds a whole transfer.
struct Timings {
  ms head{20000};        // a connection's first request head, from the accept
  ms keep_alive{30000};  // a later request head, from the previous answer
  ms body{30000};        // no byte of a body read for this long
  ms write{30000};       // the peer took no byte of an answer for this long
  ms linger{2000};       // after an answer whose request was not read whole: the peer's bytes
                         // are read and dropped this long, so it sees the answer, not a reset
  ms ws_handshake{30000};  // WebSocket: Beast's suggested server values
  ms ws_idle{300000};      // no frame from the peer for this long (pings sent half-way)
};

struct ServerOptions {
  Timings timings;
  size_t per_peer = 256;  // connections open at once from one address
  size_t total = 0;       // connections open at once; 0: the open-file limit less a reserve
  // Peers whose connections count only toward the total (the ingress proxy).
  std::function<bool(const Peer&)> uncapped;
};

// Serves the handler on the listener (keep-alive, Expect: 100-continue, HEAD without body).
// Returns at once; the server runs on the runtime's io threads until stop_server is called.
// The handler runs on the request head; bodies are read on demand (read_body, stream_body).
// A connection past the caps is answered 503 and closed at once.
void serve(std::shared_ptr<Listener> listener, Handler root, ServerOptions opts = {});
// Closes the listening socket at once (the port is free when this returns); connections already
// accepted finish on their own.
void stop_server(Listener&);

}  // namespace http
