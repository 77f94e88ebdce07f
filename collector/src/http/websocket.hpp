#pragma once
// Server-side WebSocket after the upgrade: an opaque handle and plain functions on it.
// All calls are thread-safe; sends are queued and written in order.
#include <functional>
#include <memory>
#include <string>

namespace http {

struct WebSocket;  // defined in websocket.cpp

// Queues one text message; done(ok) runs after it was written (ok false: the socket is gone).
void ws_send(const std::shared_ptr<WebSocket>& ws, std::string text,
             std::function<void(bool ok)> done = {});
// fn runs once when the peer closes or the connection fails. Messages from the peer are ignored.
void ws_on_close(const std::shared_ptr<WebSocket>& ws, std::function<void()> fn);
void ws_close(const std::shared_ptr<WebSocket>& ws);
bool ws_open(const std::shared_ptr<WebSocket>& ws);
// Messages queued but not yet written (for back-pressure decisions).
size_t ws_pending(const std::shared_ptr<WebSocket>& ws);

}  // namespace http
