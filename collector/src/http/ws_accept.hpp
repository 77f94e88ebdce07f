#pragma once
// Inside the HTTP layer only: the server hands an upgrade request's socket to the WebSocket side.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <functional>
#include <memory>

#include "http/websocket.hpp"

namespace http {

// Completes the handshake on the socket (Beast answers 101, or refuses a request that is no
// valid upgrade) and then calls on_open with the handle; incoming messages are read and dropped
// until the peer closes.
void ws_accept(boost::asio::ip::tcp::socket sock,
               boost::beast::http::request<boost::beast::http::empty_body> req,
               std::function<void(std::shared_ptr<WebSocket>)> on_open);

}  // namespace http
