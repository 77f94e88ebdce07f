#pragma once
// Our HTTP/1.1 layer, as handlers see it. Beast and Asio stay inside http/*.cpp.
#include <array>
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

struct Request {
  std::string method;                 // "GET", "POST", ... ("HEAD" stays "HEAD")
  std::string target;                 // request target as received: path[?query]
  std::string path;                   // path part, not decoded
  std::optional<std::string> query;   // query text after '?', byte for byte (present but empty: "")
  std::vector<Header> headers;
  std::string body;
  bool body_too_large = false;        // the body passed the limit; it was discarded, not stored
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

// Router: exact paths, {param} segments and a trailing {*rest}. GET routes also answer HEAD.
// No match: 404; path matches but method does not: 405 — both with empty bodies.
struct Route {
  std::string method;   // "GET", "POST", "PUT", "PATCH", "DELETE", or "*" for any method
  std::string pattern;  // "/api/plants/{id}", "/p/{id}/{*rest}"
  Handler handler;
  bool reads_body = false;  // a body past the limit answers 413 before the handler runs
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

struct ServerOptions {
  // Body limit per request, decided from method and target before the body is read.
  // nullopt: no limit. Default: 256 MiB for everything.
  std::function<std::optional<size_t>(std::string_view method, std::string_view target)> body_limit;
};

// Serves the handler on the listener (keep-alive, Expect: 100-continue, HEAD without body).
// Returns at once; the server runs on the runtime's io threads until stop_server is called.
// The whole body is read before the handler runs; past the limit it is drained, not stored.
void serve(std::shared_ptr<Listener> listener, Handler root, ServerOptions opts = {});
// Closes the listening socket at once (the port is free when this returns); connections already
// accepted finish on their own.
void stop_server(Listener&);

constexpr size_t kBodyLimit = 268435456;  // 256 MiB

}  // namespace http
