#pragma once
// Server-side WebSocket after the upgrade: an opaque handle and plain functions on it.
// All calls are thread-safe; sends are queued and written in order.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/http.hpp"

namespace http {

struct WebSocket;  // defined in websocket.cpp

// The refusal of a request that is no valid WebSocket upgrade, first failing check deciding:
// method not GET → 405; no "upgrade" in Connection, Upgrade not "websocket", no
// Sec-WebSocket-Key or one that is not the base64 form of 16 bytes, Sec-WebSocket-Version
// not 13 → 400 (plain text). nullopt: go ahead and
// answer with Response::upgrade set.
std::optional<Response> ws_refusal(const Request& req);

// Queues one text message; done(ok) runs after it was written (ok false: the socket is gone).
void ws_send(const std::shared_ptr<WebSocket>& ws, std::string text,
             std::function<void(bool ok)> done = {});
// fn runs once when the connection ends: the peer closed it, it failed, or ws_close finished.
// Registered after the end, it runs at once. Messages from the peer are ignored.
void ws_on_close(const std::shared_ptr<WebSocket>& ws, std::function<void()> fn);
// Closes after the messages already queued (close frame with code 1000).
void ws_close(const std::shared_ptr<WebSocket>& ws);
// Drops the connection after the messages already queued, without a close frame.
void ws_drop(const std::shared_ptr<WebSocket>& ws);
bool ws_open(const std::shared_ptr<WebSocket>& ws);
// Messages queued but not yet written (for back-pressure decisions).
size_t ws_pending(const std::shared_ptr<WebSocket>& ws);

}  // namespace http
