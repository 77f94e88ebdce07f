// The read: pool link, connect, one transaction, one retry on a fresh connection.
#include "modbus/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "http/rt_asio.hpp"
#include "modbus/frame.hpp"

namespace modbus {
namespace {

using boost::system::error_code;
using asio::redirect_error;
using asio::use_awaitable;

Failure fail(Fail why, std::string text) { return Failure{why, Error(std::move(text))}; }

// Arms the link's timer: when the deadline passes first, `expired` is set and `cancel` runs on
// the link's strand. disarm() ends the wait; a later firing finds another epoch and does nothing.
template <class F>
void arm(const std::shared_ptr<Link>& l, ms timeout, F cancel) {
  // The epoch tells waits apart: cancelling a timer cannot recall a handler that is already queued
  // with a success code, so the handler compares its own number as well.
  const uint64_t mine = ++l->epoch;
  l->expired = false;
  l->timer.expires_after(timeout);
  l->timer.async_wait([l, mine, cancel = std::move(cancel)](const error_code& e) mutable {
    if (e || l->epoch != mine) return;
    l->expired = true;
    cancel();
  });
}
void disarm(Link& l) {
  ++l.epoch;
  l.timer.cancel();
}

// A pending operation on the stream then completes with an error, which wakes the waiting
// coroutine; `expired` tells it that the deadline was the cause.
void cancel_stream(Link& l) {
  error_code ignored;
  if (l.stream) l.stream->cancel(ignored);
}

// The endpoint of host:port: a literal as it stands, else the first address the system resolver
// gives, within the timeout.
asio::awaitable<std::optional<tcp::endpoint>> resolve(std::shared_ptr<Link> l, std::string host, uint16_t port,
                                                      ms timeout) {
  if (auto a = text::parse_ipv4(host)) co_return tcp::endpoint(asio::ip::address_v4(*a), port);
  error_code ec;
  const auto v6 = asio::ip::make_address_v6(host, ec);
  if (!ec) co_return tcp::endpoint(v6, port);
  tcp::resolver resolver(l->strand);
  // The resolver lives in this coroutine's frame. disarm() changes the epoch before the frame
  // ends, so a late timer handler does not touch the dead reference.
  arm(l, timeout, [&resolver] { resolver.cancel(); });
  ec = {};
  const auto found = co_await resolver.async_resolve(host, std::to_string(port), redirect_error(use_awaitable, ec));
  disarm(*l);
  if (l->expired || ec || found.empty()) co_return std::nullopt;
  co_return found.begin()->endpoint();
}

// Lookup and connect each get the full timeout, and the transaction gets another. With 3000 ms,
// one attempt on a new connection can therefore take up to about 9000 ms.
asio::awaitable<std::optional<Failure>> connect(std::shared_ptr<Link> l, std::string host, uint16_t port,
                                                ms timeout) {
  const auto ep = co_await resolve(l, host, port, timeout);
  if (!ep) co_return fail(Fail::lookup, fmt::format("Adresse {} nicht gefunden", host));
  l->stream.emplace(l->strand);
  arm(l, timeout, [lp = l.get()] { cancel_stream(*lp); });
  error_code ec;
  co_await l->stream->async_connect(*ep, redirect_error(use_awaitable, ec));
  disarm(*l);
  // Tested before `ec`, because the cancelled connect also reports an error and would hide the
  // timeout.
  if (l->expired) {
    l->close();
    co_return fail(Fail::connect, fmt::format("Keine Verbindung zu {}:{} (Zeitüberschreitung)", host, port));
  }
  if (ec) {
    l->close();
    co_return fail(Fail::connect, fmt::format("Keine Verbindung zu {}:{} ({})", host, port, ec.message()));
  }
  l->stream->set_option(tcp::no_delay(true), ec);  // a failure here costs only speed
  co_return std::nullopt;
}

// How a transaction can end without an answer. The difference decides what follows: attempts()
// gives up on Timeout and tries once more on Broken.
struct Timeout {};
struct Broken {
  std::string text;
};
using Outcome = std::variant<frame::Answer, Timeout, Broken>;

// Sends one request and reads frames until one carries its transaction number. One deadline covers
// the write and all reads, so skipped frames do not extend it.
asio::awaitable<Outcome> transact(std::shared_ptr<Link> l, frame::Request r, ms timeout) {
  const auto request = frame::request(r);
  arm(l, timeout, [lp = l.get()] { cancel_stream(*lp); });
  // Ends the wait on each co_return below, and also when an exception leaves the coroutine.
  struct Disarm {
    Link& l;
    ~Disarm() { disarm(l); }
  } guard{*l};
  error_code ec;
  co_await asio::async_write(*l->stream, asio::buffer(request), redirect_error(use_awaitable, ec));
  // The deadline is tested before the error after each step: a cancelled operation sets both, and
  // taking it for Broken would cause a retry.
  if (l->expired) co_return Timeout{};
  if (ec) co_return Broken{ec.message()};
  for (;;) {
    std::array<uint8_t, frame::kHeader> head{};
    co_await asio::async_read(*l->stream, asio::buffer(head), redirect_error(use_awaitable, ec));
    if (l->expired) co_return Timeout{};
    if (ec) co_return Broken{ec.message()};
    const auto h = frame::header(head);
    if (!h) co_return Broken{"ungültige Antwort"};
    // header() has limited the length, so a faulty peer can make this buffer at most 259 bytes.
    // The body is read even for a foreign transaction, which leaves the stream at the start of the
    // next frame.
    std::vector<uint8_t> body(h->body);
    co_await asio::async_read(*l->stream, asio::buffer(body), redirect_error(use_awaitable, ec));
    if (l->expired) co_return Timeout{};
    if (ec) co_return Broken{ec.message()};
    if (h->transaction != r.transaction) continue;  // the late answer of an earlier request
    co_return frame::answer(r, body);
  }
}

// Both attempts, on the link's strand, with the link locked.
asio::awaitable<ReadResult> attempts(std::shared_ptr<Link> l, std::string host, uint16_t port, frame::Request r,
                                     ms timeout) {
  // Only a Broken outcome reaches a second round. A failed connect, a timeout or an exception
  // reported by the device is final, and the second round returns in every case.
  for (int attempt = 1;; ++attempt) {
    // A stream left by an earlier read is used again. The device may have closed it meanwhile,
    // which shows only in the transaction and is what the second attempt is for.
    if (!l->stream) {
      auto failed = co_await connect(l, host, port, timeout);
      if (failed) co_return std::move(*failed);
    }
    // A new number for each attempt, so an answer to an older request is not taken for this one.
    r.transaction = ++l->transaction_id;
    Outcome o = co_await transact(l, r, timeout);
    if (auto* a = std::get_if<frame::Answer>(&o)) {
      if (auto* v = std::get_if<Values>(a)) co_return std::move(*v);
      if (auto* x = std::get_if<frame::Exception>(a)) co_return fail(Fail::device, exception_text(x->code));
      // A malformed answer counts as a broken connection, since the position in the stream can no
      // longer be relied on. Values and device exceptions leave the connection open.
      o = Broken{std::get<frame::Broken>(*a).text};
    }
    l->close();
    if (std::holds_alternative<Timeout>(o))
      co_return fail(Fail::timeout, fmt::format("Keine Antwort von Unit-ID {} (Zeitüberschreitung)", r.unit));
    if (attempt == 2)
      co_return fail(Fail::connection, fmt::format("Verbindung unterbrochen ({})", std::get<Broken>(o).text));
  }
}

}  // namespace

asio::awaitable<ReadResult> read_async(Pool& pool, std::string host, uint16_t port, uint8_t unit, Kind kind,
                                       uint16_t addr, uint16_t count, ms timeout) {
  const uint16_t max = max_quantity(kind);
  if (count < 1 || count > max) co_return fail(Fail::input, fmt::format("Anzahl muss zwischen 1 und {} liegen", max));
  // Added at 32 bits, as 16 bits would wrap: address 65535 with count 1 gives 65536 and passes,
  // with count 2 it is refused.
  if (uint32_t(addr) + count > 65536) co_return fail(Fail::input, "Adresse außerhalb des Bereichs");
  auto l = pool.link(fmt::format("{}:{}", host, port));
  // Reads of the same host and port queue here, so one connection carries one transaction at a
  // time. This wait is not part of the timeout.
  co_await l->lock.lock();
  Unlock unlock(l->lock);
  l->last_use = pool.now();
  frame::Request r{0, unit, kind, addr, count};
  // The attempts run on the link's strand, where the timer's cancel also runs, so the two do not
  // touch the stream at once. The lock is held until they finish.
  ReadResult result = co_await asio::co_spawn(l->strand, attempts(l, std::move(host), port, r, timeout), use_awaitable);
  co_return result;
}

// The callback form of read_async, on the shared pool; `done` is called from the runtime's io
// context, not from within this call.
void read(std::string host, uint16_t port, uint8_t unit, Kind kind, uint16_t addr, uint16_t count, ms timeout,
          std::function<void(ReadResult)> done) {
  asio::co_spawn(rt::io(), read_async(pool(), std::move(host), port, unit, kind, addr, count, timeout),
                 [done = std::move(done)](std::exception_ptr e, ReadResult r) {
                   // An exception becomes an ordinary Failure, so the caller's callback still gets
                   // a result.
                   if (e) r = Failure{Fail::connection, Error("Verbindung unterbrochen (interner Fehler)")};
                   done(std::move(r));
                 });
}

}  // namespace modbus
