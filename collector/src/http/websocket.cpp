// Server-side WebSocket on Beast: ordered send queue, incoming messages dropped, one close
// notification. Every state change runs on the connection's strand.
#include "http/websocket.hpp"

#include <openssl/evp.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "http/ws_accept.hpp"

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

// Each pending asynchronous handler captures the shared_ptr to this object, so it lives until the
// last operation has reported back, even when its owner has let go of the handle.
struct WebSocket {
  WebSocket(beast::tcp_stream s, std::shared_ptr<void> held) : ws(std::move(s)), slot(std::move(held)) {}

  struct Item {
    std::string text;
    std::function<void(bool)> done;
    bool close = false;  // the close frame, queued behind the messages before it
    bool drop = false;   // with close: no frame, the connection just ends
  };

  websocket::stream<beast::tcp_stream> ws;
  std::shared_ptr<void> slot;  // the connection's place in the server's counts
  beast::flat_buffer inbox;
  // Strand only:
  std::deque<Item> queue;
  // True while Beast works on the front item; that item must then stay in the queue, because its
  // text is the write buffer.
  bool writing = false;
  // Set by ws_close or ws_drop: later sends are refused, while messages queued earlier still go
  // out.
  bool closing = false;
  bool ended = false;
  bool close_fired = false;
  std::function<void()> on_close;
  // Any thread:
  std::atomic<bool> open{true};
  // Counts messages only, never the close item, and includes sends that are posted but not yet in
  // the queue.
  std::atomic<size_t> pending{0};
};

namespace {

using Ws = std::shared_ptr<WebSocket>;

// Posting never runs fn inline, so a callback may call ws_send or ws_close without re-entering the
// queue code that invoked it.
void on_strand(const Ws& w, std::function<void()> fn) { asio::post(w->ws.get_executor(), std::move(fn)); }

// Without a registered callback nothing is marked as fired, which lets ws_on_close deliver the
// notification later.
void fire_close(const Ws& w) {
  if (w->close_fired || !w->on_close) return;
  w->close_fired = true;
  auto fn = std::move(w->on_close);
  fn();
}

// The connection is over: nothing more is written, waiting senders learn it, the owner is told.
void end(const Ws& w) {
  // A failed read and a failed write can both lead here; only the first one does the work.
  if (w->ended) return;
  w->ended = true;
  w->open = false;
  beast::get_lowest_layer(w->ws).close();  // aborts a write in flight; it reports itself
  // An item in flight stays for finish_item to remove. With three queued and one being written,
  // the two newest fail here, newest first; the done of the front one runs later, after on_close.
  size_t keep = w->writing ? 1 : 0;
  while (w->queue.size() > keep) {
    WebSocket::Item it = std::move(w->queue.back());
    w->queue.pop_back();
    if (!it.close) --w->pending;
    if (it.done) it.done(false);
  }
  fire_close(w);
}

void write_next(const Ws& w);

// Completes the front item, whether written, closed or aborted. After a successful close it does
// not call end itself: the outstanding read fails and does that.
void finish_item(const Ws& w, bool ok) {
  WebSocket::Item it = std::move(w->queue.front());
  w->queue.pop_front();
  w->writing = false;
  if (!it.close) --w->pending;
  if (it.done) it.done(ok);
  if (!ok) {
    end(w);
    return;
  }
  write_next(w);
}

void write_next(const Ws& w) {
  // Beast allows one outstanding write per stream, so a further item waits until finish_item calls
  // this again.
  if (w->writing || w->queue.empty() || w->ended) return;
  w->writing = true;
  WebSocket::Item& it = w->queue.front();
  if (it.close && it.drop) {
    // No completion handler will follow for a drop, so the flag is cleared to let end remove this
    // item too.
    w->writing = false;
    end(w);
  } else if (it.close) {
    w->ws.async_close(websocket::close_code::normal, [w](error_code ec) { finish_item(w, !ec); });
  } else {
    w->ws.text(true);
    w->ws.async_write(asio::buffer(it.text), [w](error_code ec, size_t) { finish_item(w, !ec); });
  }
}

// Reading goes on although the content is unused, because Beast handles pings and the peer's close
// frame only during a read. A failing read is also how the end of the connection is noticed.
void read_next(const Ws& w) {
  w->ws.async_read(w->inbox, [w](error_code ec, size_t) {
    w->inbox.clear();
    if (ec) {
      end(w);
      return;
    }
    read_next(w);
  });
}

bool header_is(const Request& req, std::string_view name, std::string_view value) {
  auto v = req.header(name);
  return v && v->size() == value.size() && strncasecmp(v->data(), value.data(), value.size()) == 0;
}

// A Sec-WebSocket-Key is the base64 form of 16 bytes: 24 characters ending in "==".
bool valid_key(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  unsigned char out[18];
  // The decoder counts padding as zero bytes: 24 characters give 24 / 4 * 3 = 18, of which "=="
  // stands for two, leaving 16. The length check above keeps the output within the buffer.
  return EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(key.data()), int(key.size())) == 18;
}

}  // namespace

void ws_accept(beast::tcp_stream stream, beast::http::request<beast::http::empty_body> req,
               std::function<void(std::shared_ptr<WebSocket>)> on_open, const Timings& timings,
               std::shared_ptr<void> slot) {
  auto w = std::make_shared<WebSocket>(std::move(stream), std::move(slot));
  beast::get_lowest_layer(w->ws).expires_never();
  auto limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
  limits.handshake_timeout = timings.ws_handshake;
  limits.idle_timeout = timings.ws_idle;
  w->ws.set_option(limits);
  // async_accept refers to the request until it completes, so the handler shares ownership of it.
  auto up = std::make_shared<beast::http::request<beast::http::empty_body>>(std::move(req));
  w->ws.async_accept(*up, [w, up, on_open = std::move(on_open)](error_code ec) {
    if (ec) {
      // on_open is not called here, so nobody holds a handle to notify; the slot is released with
      // the last reference.
      w->ended = true;
      w->open = false;
      return;
    }
    on_open(w);
    read_next(w);
  });
}

std::optional<Response> ws_refusal(const Request& req) {
  if (req.method != "GET") return text(405, "Request method must be `GET`");
  auto conn = req.header("connection");
  std::string lower = conn.value_or("");
  // The value may be a list such as "keep-alive, Upgrade", hence a lower-case copy and a substring
  // search.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("upgrade") == std::string::npos)
    return text(400, "Connection header did not include 'upgrade'");
  if (!header_is(req, "upgrade", "websocket"))
    return text(400, "`Upgrade` header did not include 'websocket'");
  auto key = req.header("sec-websocket-key");
  if (!key) return text(400, "`Sec-WebSocket-Key` header missing");
  if (!valid_key(*key)) return text(400, "`Sec-WebSocket-Key` header is not the base64 form of 16 bytes");
  if (!header_is(req, "sec-websocket-version", "13"))
    return text(400, "`Sec-WebSocket-Version` header did not include '13'");
  return std::nullopt;
}

void ws_send(const Ws& ws, std::string text, std::function<void(bool ok)> done) {
  // Counted on the calling thread, so ws_pending shows the message as soon as ws_send returns.
  ++ws->pending;
  on_strand(ws, [ws, text = std::move(text), done = std::move(done)]() mutable {
    if (ws->ended || ws->closing) {
      --ws->pending;
      if (done) done(false);
      return;
    }
    ws->queue.push_back({std::move(text), std::move(done)});
    write_next(ws);
  });
}

void ws_on_close(const Ws& ws, std::function<void()> fn) {
  on_strand(ws, [ws, fn = std::move(fn)]() mutable {
    ws->on_close = std::move(fn);
    if (ws->ended) fire_close(ws);
  });
}

// ws_open turns false only once the posted step has run. Whichever of ws_close and ws_drop gets
// there first wins; the later call does nothing.
void ws_close(const Ws& ws) {
  on_strand(ws, [ws] {
    if (ws->ended || ws->closing) return;
    ws->closing = true;
    ws->open = false;
    ws->queue.push_back({{}, {}, true});
    write_next(ws);
  });
}

void ws_drop(const Ws& ws) {
  on_strand(ws, [ws] {
    if (ws->ended || ws->closing) return;
    ws->closing = true;
    ws->open = false;
    ws->queue.push_back({{}, {}, true, true});
    write_next(ws);
  });
}

bool ws_open(const Ws& ws) { return ws->open; }

size_t ws_pending(const Ws& ws) { return ws->pending; }

}  // namespace http
