// The pull task: copies a customer's collector's recording into the plant, one page at a time.
// Every step runs on the blocking pool; pauses are the clock's, and a page's next request waits
// until the writer has stored (or dropped) the page.
#include <atomic>
#include <spdlog/spdlog.h>

#include "exchange/remote.hpp"
#include "http/rt.hpp"

namespace remote {
namespace {

using writer::Incoming;

// A database that cannot be opened, a missing value and an empty one all give no epoch;
// on_answer() then makes no comparison and treats the answer as a continuation.
std::optional<std::string> stored_epoch(const std::string& db) {
  auto conn = store::open_readonly(db);
  if (!conn) return std::nullopt;
  auto v = store::get_meta(*conn, "remote_epoch");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

Incoming::Telegram telegram_of(const store::TelSyncRow& r) {
  Incoming::Telegram t;
  t.ts_us = r.ts;
  t.telegram.data = unhex(r.data);
  t.telegram.raw = unhex(r.raw);
  t.telegram.small = r.small;
  t.telegram.src = r.src;
  t.telegram.dst = r.dst;
  t.telegram.apci = r.apci;
  t.telegram.kind = r.kind;
  t.telegram.is_group = r.grp != 0;
  t.telegram.repeated = r.rep != 0;
  t.telegram.hops = r.hop.value_or(kDefaultHop);
  return t;
}

// State of one pull. A cycle fetches, on_answer() builds a page, hand_over() gives it to the
// writer, and the writer's reply leads to the next cycle or a pause. Each step starts its
// successor as its last act, so the cursors are used by one step at a time. The callbacks hold a
// shared pointer to the task, which keeps it alive between steps.
struct Task : std::enable_shared_from_this<Task> {
  tunnel::IfaceConfig cfg;
  std::string db;
  std::shared_ptr<tunnel::SharedStatus> status;
  writer::CaptureSender tx;
  std::shared_ptr<StopSignal> stop;
  std::function<void()> done;
  Options opts;
  uint64_t generation = 0;
  std::string base, cookie_text;

  // Highest telegram and event ids taken over so far. They move only after the writer reports a
  // page as stored, so a page that was not stored is asked for again.
  int64_t tel = 0, ev = 0;
  std::optional<std::string> epoch;
  uint64_t received = 0;
  // True from a stored page until a failure or a refused key. It decides whether the next page
  // brings a "connect" event and whether a failure writes a "disconnect" event.
  bool connected = false;
  std::atomic<bool> finished{false};

  Task(tunnel::IfaceConfig c, std::string d, std::shared_ptr<tunnel::SharedStatus> s, writer::CaptureSender t,
       std::shared_ptr<StopSignal> st, std::function<void()> dn, Options o)
      : cfg(std::move(c)), db(std::move(d)), status(std::move(s)), tx(std::move(t)), stop(std::move(st)),
        done(std::move(dn)), opts(std::move(o)) {}

  // Reads the database, so it belongs on the blocking pool. Used at the start and again whenever
  // the writer did not store a page.
  void load_cursors() {
    tel = meta_i64(db, "remote_tel");
    ev = meta_i64(db, "remote_ev");
    epoch = stored_epoch(db);
  }

  void finish() {
    // Only the first caller gets past this, so `done` runs at most once.
    if (finished.exchange(true)) return;
    set(*status, generation, {Change::idle});
    if (done) done();
  }

  // Next cycle after the pause, or at once when the stop signal fires meanwhile.
  void pause(ms d) {
    // The clock may call back on another thread; the cycle goes to the pool because its request
    // blocks.
    opts.clock.wait(d, stop, [self = shared_from_this()] { rt::blocking([self] { self->cycle(); }); });
  }

  void cycle() {
    if (stop->fired()) return finish();
    // With tel 120 and ev 7 the request ends in "/api/sync?since=120&ev=7&limit=5000".
    std::string url = base + "/api/sync?since=" + std::to_string(tel) + "&ev=" + std::to_string(ev) +
                      "&limit=" + std::to_string(kPageRows);
    Fetch f;
    try {
      f = fetch(url, cookie_text, opts.timings);
    } catch (const std::exception& e) {
      // An exception becomes an ordinary failure, so the task tries again after the pause instead
      // of ending without calling `done`.
      f = Failure{e.what()};
    }
    if (stop->fired()) return finish();  // told to stop meanwhile: nothing of it is handed over
    if (auto* a = std::get_if<SyncAnswer>(&f)) return on_answer(std::move(*a));
    if (std::holds_alternative<Unauthorized>(f)) {
      set(*status, generation, {Change::error});
      connected = false;
      return pause(opts.timings.unauthorized);
    }
    const auto& text = std::get<Failure>(f).text;
    // Written only when a page was stored before, so a row of failed attempts leaves one event,
    // not one per attempt.
    if (connected) tx.send(Incoming{Incoming::Event{"disconnect", "Kunden-Collector " + base + " – " + text}});
    connected = false;
    Change c{Change::retrying};
    c.message = text;
    set(*status, generation, c);
    pause(opts.timings.failure);
  }

  // Hands one page to the writer; `after` runs with the outcome on the blocking pool.
  void hand_over(Incoming::Pulled page, std::function<void(bool)> after) {
    auto reply = std::make_shared<Incoming::Pulled::Reply>();
    // Lets the receiver of the page ask whether it is still wanted. It holds the stop signal only,
    // not the task.
    reply->current = [stop = stop] { return !stop->fired(); };
    // `after` may read the database or send the next request, both of which block, so it is moved
    // to the pool.
    reply->done = [after = std::move(after)](bool stored) { rt::blocking([after, stored] { after(stored); }); };
    page.reply = std::move(reply);
    tx.send(Incoming{std::move(page)});  // refused: the dropped item answers "not stored"
  }

  void on_answer(SyncAnswer a) {
    // Both epochs must be known: an answer without one, or a plant that has stored none, does not
    // count as a new recording.
    if (a.epoch && epoch && *a.epoch != *epoch) {
      // The customer's collector began a new recording: take it over from its start.
      Incoming::Pulled reset;
      // The rows of this answer are left out, because they were asked for with the old cursors. At
      // tel 120, a new recording with ids 1 to 300 would be missing its first 120 rows.
      reset.tel_from = tel;
      reset.ev_from = ev;
      reset.epoch = a.epoch;
      reset.own.push_back({"info", "Kunden-Collector hat neu begonnen – Aufzeichnung wird neu übernommen"});
      return hand_over(std::move(reset), [self = shared_from_this(), e = *a.epoch](bool stored) {
        if (self->stop->fired()) return self->finish();
        if (!stored) {
          self->load_cursors();
          return self->pause(self->opts.timings.caught_up);
        }
        // The cursors go back only once the reset is stored; the next request then starts from 0
        // without a pause.
        self->tel = self->ev = 0;
        self->epoch = e;
        self->cycle();
      });
    }

    Incoming::Pulled page;
    // The "from" values are the cursors the page was asked with. "to" starts equal to them, so a
    // page without new rows leaves the cursors in place.
    page.tel_from = page.tel_to = tel;
    page.ev_from = page.ev_to = ev;
    page.epoch = a.epoch;
    for (const auto& r : a.ev) {
      // Rows at or below the cursor are passed over, so a row sent again is not recorded twice.
      if (r.id <= ev) continue;
      if (r.kind == "connect" || r.kind == "disconnect")
        page.events.push_back({r.ts, r.kind, "Kunden-Collector: " + r.text});
      // The cursor also passes events that are not copied, or they would be asked for again each
      // time. From ev 7, an "info" with id 8 and a "connect" with id 9 give one event and ev_to 9.
      page.ev_to = std::max(page.ev_to, r.id);
    }
    page.telegrams.reserve(a.tel.size());
    for (const auto& r : a.tel) {
      if (r.id <= tel) continue;
      page.telegrams.push_back(telegram_of(r));
      page.tel_to = std::max(page.tel_to, r.id);
    }
    if (!connected) page.own.push_back({"connect", "Kunden-Collector " + base + " verbunden"});
    // Counts the rows received, not those kept. 5000 rows mean that more may be waiting, so the
    // next request follows at once; 4999 lead to the pause.
    const bool full = static_cast<int64_t>(a.tel.size()) >= kPageRows;
    // These values are taken here because the page is moved away below.
    const uint64_t rows = page.telegrams.size();
    const int64_t tel_to = page.tel_to, ev_to = page.ev_to;
    auto message = connected_message(a.iface, a.version);
    hand_over(std::move(page), [self = shared_from_this(), full, rows, tel_to, ev_to, e = a.epoch,
                                message = std::move(message)](bool stored) {
      if (self->stop->fired()) return self->finish();
      if (!stored) {
        // The cursors changed under the task (a new source was set): go on from the stored ones.
        self->load_cursors();
        return self->pause(self->opts.timings.caught_up);
      }
      self->tel = tel_to;
      self->ev = ev_to;
      // An answer without an epoch leaves the known one in place.
      if (e) self->epoch = e;
      self->received += rows;
      self->connected = true;
      Change c{Change::connected};
      c.received = self->received;
      c.now_ms = static_cast<double>(self->opts.clock.wall_us()) / 1000.0;
      c.message = message;
      set(*self->status, self->generation, c);
      if (full) return self->cycle();
      self->pause(self->opts.timings.caught_up);
    });
  }
};

}  // namespace

Clock system_clock() {
  Clock c;
  c.wall_us = [] { return store::now_us(); };
  c.wait = [](ms pause, std::shared_ptr<StopSignal> stop, std::function<void()> then) {
    struct Once {
      std::atomic<bool> ran{false};
      std::function<void()> fn;
    };
    // Shared by the stop handler and the timer; whichever comes first runs `fn`, and the other
    // finds `ran` set.
    auto once = std::make_shared<Once>();
    once->fn = std::move(then);
    auto go = [once] {
      if (once->ran.exchange(true)) return;
      // Moved out so that what it captured is freed after the call, even while the other handler
      // still holds `once`.
      auto fn = std::move(once->fn);
      fn();
    };
    uint64_t id = stop->on_fire(go);
    rt::after(pause, [go, stop, id] {
      go();
      // Removes the stop handler, so that a long-running task does not leave one behind for each
      // pause.
      stop->forget(id);
    });
  };
  return c;
}

void run(tunnel::IfaceConfig cfg, std::string db, std::shared_ptr<tunnel::SharedStatus> status,
         writer::CaptureSender tx, std::shared_ptr<StopSignal> stop, std::function<void()> done, Options opts) {
  auto t = std::make_shared<Task>(std::move(cfg), std::move(db), std::move(status), std::move(tx), stop,
                                  std::move(done), std::move(opts));
  t->base = base_address(t->cfg);
  t->cookie_text = cookie(t->cfg.key);
  // Claimed before the first change, since set() applies a change only for the generation that
  // owns the status.
  t->generation = tunnel::claim(*t->status);
  Change c{Change::connecting};
  c.cfg = &t->cfg;
  set(*t->status, t->generation, c);
  // A stop shows at once; the task itself ends at its next step.
  stop->on_fire([status = t->status, gen = t->generation] { set(*status, gen, {Change::idle}); });
  rt::blocking([t] {
    t->load_cursors();
    t->cycle();
  });
}

}  // namespace remote
