// The capture task: connection attempts with back-off until the stop signal fires.
#include "knx/tunnel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "http/rt_asio.hpp"
#include "store/store.hpp"
#include "knx/tunnel_link.hpp"

namespace tunnel {

Clock system_clock() { return Clock{store::now_us}; }

// Only errno values are translated. A connection's own texts carry os_error 0 and pass through the
// default branch unchanged.
std::string friendly(const Failure& f) {
  switch (f.os_error) {
    case EACCES:
    case EPERM:
    case EHOSTUNREACH:
    case EPIPE:
      return "Kein Zugriff aufs lokale Netz – bitte die Firewall prüfen: sie muss dem Busvane Collector "
             "UDP zur KNX-Schnittstelle erlauben";
    case ENETUNREACH: return "Netz nicht erreichbar – ist der Rechner mit dem Netzwerk verbunden?";
    case EADDRINUSE:
      return "Port 3671 ist auf diesem Rechner schon belegt – läuft ein anderes KNX-Programm (z. B. ETS)?";
    case EADDRNOTAVAIL: return "Der Rechner hat noch keine Netzwerkadresse – Netzwerkverbindung prüfen";
    default: return f.text;
  }
}

// With the default timings, failed attempts wait 2, 4, 8, 16, 32 and then 60 seconds each time.
// After an established connection the wait is 1 second and the next one 2.
Backoff next_backoff(const Timings& t, ms current, bool was_connected) {
  const ms wait = was_connected ? t.backoff_reconnect : current;
  return Backoff{wait, std::min(wait * 2, t.backoff_max)};
}

std::optional<int64_t> slept_seconds(const Timings& t, int64_t step_us) {
  const int64_t gap_us = std::chrono::duration_cast<std::chrono::microseconds>(t.sleep_gap).count();
  // A step of exactly the gap is no sleep, and neither is a clock set back, whose step is
  // negative. With the default of 20 seconds, a step of 25.7 seconds gives 25.
  if (step_us <= gap_us) return std::nullopt;
  return step_us / 1'000'000;
}

std::optional<uint64_t> NoticeGate::report(time_point now, uint64_t count) {
  // With a period of 60 seconds, a count of 3 at second 0 is returned at once. Counts of 2 and 5
  // at seconds 10 and 20 are held, and due() returns 7 from second 60 on.
  if (until_ && now < *until_) {
    held_ = held_.value_or(0) + count;
    return std::nullopt;
  }
  until_ = now + period_;
  return count;
}

std::optional<uint64_t> NoticeGate::due(time_point now) {
  if (!held_ || !until_ || now < *until_) return std::nullopt;
  until_ = now + period_;
  // Takes the sum and empties the store in one step; otherwise the next period would write the
  // same sum again.
  return std::exchange(held_, std::nullopt);
}

// Ignores the period, since a closing connection has no later tick at which the sum could be
// written.
std::optional<uint64_t> NoticeGate::flush() { return std::exchange(held_, std::nullopt); }

namespace {
using namespace detail;

// Waits for the back-off time, or less when the stop fires.
asio::awaitable<void> pause(const std::shared_ptr<Task>& task, ms wait) {
  task->pause.expires_after(wait);
  // Cancelling the timer affects only a wait that is already pending, so a stop that fired earlier
  // has to be seen here. One that fires after this test posts wake() to the strand, where it runs
  // once the wait below has begun.
  if (task->stopped()) co_return;
  boost::system::error_code ec;
  // The redirected error keeps a cancelled wait from throwing; the loop's own stop test decides
  // what follows.
  co_await task->pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Runs one session after another on the task's strand. The wait grows from failure to failure and
// starts over once a session had been connected.
asio::awaitable<void> attempts_loop(std::shared_ptr<Task> task) {
  const Timings& t = task->opt.timings;
  const bool routing = task->cfg.mode == "routing";
  ms backoff = t.backoff_first;
  uint32_t attempts = 0;
  while (!task->stopped()) {
    ++attempts;
    task->update([&](ConnStatus& s) { s.attempts = attempts; });
    Ended end;
    if (routing)
      end = co_await routing_session(task);
    else
      end = co_await tunnel_session(task);
    // Closed explicitly, because pending timer handlers may hold further references to the link,
    // and dropping this one alone would leave the socket open during the back-off.
    if (task->link) task->link->close();
    task->link.reset();
    // A session that ended without a failure is final: no back-off and no new attempt.
    if (!end.failure) break;
    const std::string advice = friendly(*end.failure);
    const Backoff b = next_backoff(t, backoff, end.connected);
    spdlog::warn("Verbindung {}: {}", task->cfg.host, advice);
    task->event("disconnect", fmt::format("{} – {}", task->cfg.host, advice));
    task->update([&](ConnStatus& s) {
      s.state = "retrying";
      s.message = fmt::format("{} · neuer Versuch in {} s", advice,
                              std::chrono::duration_cast<std::chrono::seconds>(b.wait).count());
    });
    co_await pause(task, b.wait);
    // Keeps the doubled wait for the next failure, which uses it unless that session had
    // connected.
    backoff = b.after;
  }
}

// Cancels what the task waits for, so that it sees the stop at once.
void wake(const std::shared_ptr<Task>& task) {
  task->pause.cancel();
  // A link without a stop watch is left alone, so its current wait runs on to its own deadline.
  if (task->link && task->link->stop_watch) {
    boost::system::error_code ec;
    // Ends the pending wait with operation_aborted, which receive_until() reports as woken because
    // its own timer did not cause it.
    task->link->sock.cancel(ec);
  }
}
}  // namespace

void run(IfaceConfig cfg, std::shared_ptr<SharedStatus> status, writer::CaptureSender tx,
         std::shared_ptr<StopSignal> stop, std::function<void()> done, Options opts) {
  auto task = std::make_shared<Task>(std::move(cfg), std::move(status), std::move(tx), stop,
                                     std::move(opts), asio::make_strand(rt::io()));
  // Any mode other than "tunnel" selects the busmonitor layer.
  task->layer = task->cfg.mode == "tunnel" ? knxip::LAYER_LINK : knxip::LAYER_BUSMONITOR;
  // The value returned by claim() stands for this run's right to the status and is what release()
  // is given when the stop fires.
  task->gen = claim(*task->status);
  task->update([&](ConnStatus& s) {
    // Starts from an empty status, so counters and messages of an earlier run do not show up in
    // this one.
    s = ConnStatus{};
    s.state = "connecting";
    s.host = task->cfg.host;
    s.port = task->cfg.port;
    s.mode = task->cfg.mode;
  });

  // The stop sets the status at once (before a successor can claim it) and ends this task's
  // right to write it; the task itself is woken on its strand.
  std::weak_ptr<Task> weak = task;
  // The task holds the stop signal, so a strong reference in this callback would form a cycle. The
  // status is captured separately and can be set even if the task is already gone.
  const uint64_t watch = stop->on_fire([weak, st = task->status, gen = task->gen] {
    release(*st, gen, [](ConnStatus& s) {
      s.state = "idle";
      s.message = "Getrennt";
    });
    // The timer and the socket are not safe for concurrent use, so they are touched only on the
    // strand.
    if (auto t = weak.lock()) asio::post(t->strand, [t] { wake(t); });
  });

  asio::co_spawn(task->strand, attempts_loop(task),
                 [task, watch, done = std::move(done)](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       spdlog::error("Aufzeichnung {} abgebrochen: {}", task->cfg.host, ex.what());
                     } catch (...) {
                       spdlog::error("Aufzeichnung {} abgebrochen", task->cfg.host);
                     }
                   }
                   // Removes the callback before `done` runs, so a later firing of the same signal
                   // no longer reaches this ended task.
                   task->stop->forget(watch);
                   if (done) done();
                 });
}

}  // namespace tunnel
