#pragma once
// Inside the HTTP layer only: the server hands an upgrade request's socket to the WebSocket side.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <functional>
#include <memory>

#include "http/websocket.hpp"

namespace http {

// Completes the handshake on the stream (Beast answers 101, or refuses a request that is no
// valid upgrade) and then calls on_open with the handle; incoming messages are read and dropped
// until the peer closes. The stream's own time-outs give way to the WebSocket's (handshake, and
// idle with pings half-way). `slot` is held as long as the connection lives.
void ws_accept(boost::beast::tcp_stream stream,
               boost::beast::http::request<boost::beast::http::empty_body> req,
               std::function<void(std::shared_ptr<WebSocket>)> on_open, const Timings& timings,
               std::shared_ptr<void> slot);

}  // namespace http
