#include "store/writer.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <optional>

namespace writer {
namespace {

using Clock = std::chrono::steady_clock;

// Takes queued items without waiting until the batch holds more than kBatchMax items, the
// channel is empty, or a reopen request comes (which ends the draining and is not batched).
void drain(CaptureReceiver& rx, std::vector<Incoming>& batch,
           std::optional<Incoming::Reopen>& reopen) {
  while (batch.size() <= kBatchMax) {
    auto next = rx.try_recv();
    if (!next) return;
    if (auto* r = std::get_if<Incoming::Reopen>(&next->item)) {
      reopen = std::move(*r);
      return;
    }
    batch.push_back(std::move(*next));
  }
}

// Settings of the writer's own connection; failures only cost speed.
void take_connection(store::Db& db) {
  (void)store::exec(db, kWriterCachePragma);
  (void)store::exec(db, "PRAGMA journal_size_limit=67108864");  // the log file shrinks back to 64 MiB
  store::own_checkpoints(db);
}

void maybe_checkpoint(store::Db& db, CaptureReceiver& rx) {
  const int pages = store::wal_pages(db);
  if (pages >= kCheckpointBusyPages || (pages >= kCheckpointIdlePages && rx.queued() == 0))
    (void)store::checkpoint(db);  // a reader in the way leaves the rest for the next one
}

// Closes the connection, lets the requester replace the file, opens it again.
bool reopen_database(const std::filesystem::path& path, store::Db& db, Incoming::Reopen& r) {
  db.close();
  r.closed.set_value();  // a requester that is gone does not matter
  if (r.resume.valid()) {
    try {
      r.resume.get();
    } catch (const std::future_error&) {
      // The requester dropped its side without signalling: go on as if it had.
    }
  }
  auto reopened = store::open(path);
  if (!reopened) {
    spdlog::error("Datenbank nach Import nicht lesbar: {}", reopened.error().chain());
    return false;
  }
  db = std::move(*reopened);
  take_connection(db);
  return true;
}

// The pull cursors as stored; a missing or unreadable value counts as 0.
int64_t stored_cursor(store::Db& db, std::string_view key) {
  auto v = store::get_meta(db, key);
  if (!v) return 0;
  int64_t n = 0;
  const char* b = v->data();
  const char* e = b + v->size();
  if (b != e && *b == '+') ++b;
  auto [end, ec] = std::from_chars(b, e, n);
  return (ec == std::errc() && end == e && b != e) ? n : 0;
}

Status store_telegram(store::Db& db, const Incoming::Telegram& t, LiveBatch& rows) {
  auto id = store::insert(db, t.ts_us, t.telegram);
  if (!id) return id.error();
  rows.push_back(store::to_json(*id, t.ts_us, t.telegram));
  return Unit{};
}

// A pulled page: everything or nothing, and only where the stored cursors are the page's start.
// Sets `stored` to whether the page went in.
Status store_pulled(store::Db& db, const Incoming::Pulled& p, LiveBatch& rows, bool& stored) {
  stored = false;
  if (p.reply && p.reply->current && !p.reply->current()) return Unit{};
  if (stored_cursor(db, "remote_tel") != p.tel_from || stored_cursor(db, "remote_ev") != p.ev_from)
    return Unit{};
  size_t first_row = rows.size();
  auto row_or_fail = [&](Status s) -> Status {
    if (s || store::row_fault(db)) return Unit{};  // a faulty row alone is left out
    rows.resize(first_row);
    return s;
  };
  for (const auto& e : p.events)
    if (auto s = row_or_fail(store::event_at(db, e.ts_us, e.kind, e.text)); !s) return s;
  for (const auto& t : p.telegrams)
    if (auto s = row_or_fail(store_telegram(db, t, rows)); !s) return s;
  for (const auto& e : p.own)
    if (auto s = row_or_fail(store::event(db, e.kind, e.text)); !s) return s;
  auto cursors = [&]() -> Status {
    if (auto s = store::set_meta(db, "remote_tel", std::to_string(p.tel_to)); !s) return s;
    if (auto s = store::set_meta(db, "remote_ev", std::to_string(p.ev_to)); !s) return s;
    if (p.epoch) return store::set_meta(db, "remote_epoch", *p.epoch);
    return Unit{};
  }();
  if (!cursors) {
    rows.resize(first_row);
    return cursors;
  }
  stored = true;
  return Unit{};
}

// Stores one item inside the batch transaction. A telegram row goes to `rows`.
Status store_item(store::Db& db, const Incoming& in, LiveBatch& rows) {
  if (auto* t = std::get_if<Incoming::Telegram>(&in.item)) return store_telegram(db, *t, rows);
  if (auto* a = std::get_if<Incoming::Ack>(&in.item)) return store::count_ack(db, a->ts_us, a->code);
  if (auto* e = std::get_if<Incoming::Event>(&in.item)) return store::event(db, e->kind, e->text);
  if (auto* e = std::get_if<Incoming::EventAt>(&in.item))
    return store::event_at(db, e->ts_us, e->kind, e->text);
  return Unit{};  // a reopen request never reaches a batch
}

// A failure of the writer that lasts: when it began, whether the status shows it, and what is
// still to be told once storing works again.
struct Outage {
  std::optional<Clock::time_point> since;
  std::optional<std::string> message;  // the last error's message
  bool shown = false;
  std::optional<std::string> recovered;  // the event text, until it is stored
  uint64_t refused_telegrams = 0;        // taken from Health, until stored
  uint64_t refused_other = 0;

  void after_batch(const Status& stored, const Timings& t, Health& health) {
    const auto now = Clock::now();
    if (!stored) {
      if (!since) since = now;
      message = stored.error().message;
      if (now - *since >= t.report_after) {
        health.set_failure(*message);
        shown = true;
      }
      return;
    }
    if (!since) return;
    if (shown) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
      recovered = fmt::format("Speichern wieder möglich – {} s lang fehlgeschlagen: {}", secs, *message);
      spdlog::info("{}", *recovered);
      health.set_failure(std::nullopt);
    }
    since.reset();
    shown = false;
  }

  // Stores the pending events in one transaction; kept for the next time when that fails.
  void report(store::Db& db, Health& health) {
    refused_telegrams += health.refused_telegrams.exchange(0);
    refused_other += health.refused_other.exchange(0);
    if (!recovered && refused_telegrams == 0 && refused_other == 0) return;
    Status s = store::transaction(db, [&]() -> Status {
      if (recovered)
        if (auto r = store::event(db, "info", *recovered); !r) return r;
      if (refused_telegrams == 0 && refused_other == 0) return Unit{};
      return store::event(db, "gap",
                          fmt::format("Aufzeichnungslücke: {} Telegramme und {} weitere Einträge nicht "
                                      "gespeichert (Warteschlange voll)",
                                      refused_telegrams, refused_other));
    });
    if (!s) return;  // the next stored batch tries again
    if (refused_telegrams || refused_other)
      spdlog::warn("{} Telegramme und {} weitere Einträge verworfen (Warteschlange voll)", refused_telegrams,
                   refused_other);
    recovered.reset();
    refused_telegrams = refused_other = 0;
  }
};

}  // namespace

size_t item_bytes(const Incoming& in) {
  // Every heap block costs its capacity and about 16 bytes of the allocator's own.
  auto heap = [](size_t capacity, size_t inline_room = 0) -> size_t {
    return capacity > inline_room ? capacity + 16 : 0;
  };
  constexpr size_t sso = sizeof(std::string) - 1;
  size_t n = sizeof(Incoming);
  if (auto* t = std::get_if<Incoming::Telegram>(&in.item))
    n += heap(t->telegram.data.capacity()) + heap(t->telegram.raw.capacity());
  else if (auto* e = std::get_if<Incoming::Event>(&in.item))
    n += heap(e->kind.capacity(), sso) + heap(e->text.capacity(), sso);
  else if (auto* e = std::get_if<Incoming::EventAt>(&in.item))
    n += heap(e->kind.capacity(), sso) + heap(e->text.capacity(), sso);
  else if (auto* p = std::get_if<Incoming::Pulled>(&in.item)) {
    for (const auto& t : p->telegrams)
      n += sizeof(t) + heap(t.telegram.data.capacity()) + heap(t.telegram.raw.capacity());
    for (const auto& e : p->events) n += sizeof(e) + heap(e.kind.capacity(), sso) + heap(e.text.capacity(), sso);
    for (const auto& e : p->own) n += sizeof(e) + heap(e.kind.capacity(), sso) + heap(e.text.capacity(), sso);
  } else if (std::holds_alternative<Incoming::Reopen>(in.item))
    return 0;  // the handshake of an import always gets through
  return n;
}

std::optional<std::string> Health::failure() const {
  std::lock_guard lk(m_);
  return failure_;
}

void Health::set_failure(std::optional<std::string> message) {
  std::lock_guard lk(m_);
  failure_ = std::move(message);
}

std::pair<CaptureSender, CaptureReceiver> make_capture(std::shared_ptr<Health> health, size_t max_bytes) {
  channel::Bound<Incoming> bound;
  bound.max_bytes = max_bytes;
  bound.cost = item_bytes;
  bound.refused = [health = std::move(health)](const Incoming& in) {
    if (std::holds_alternative<Incoming::Telegram>(in.item))
      ++health->refused_telegrams;
    else
      ++health->refused_other;
  };
  return channel::make<Incoming>(std::move(bound));
}

std::pair<Incoming, ReopenHandle> reopen_request() {
  Incoming::Reopen r;
  ReopenHandle h;
  h.closed = r.closed.get_future();
  r.resume = h.resume.get_future();
  return {Incoming{std::move(r)}, std::move(h)};
}

Status write_batch(store::Db& db, std::vector<Incoming>& batch, const LiveSender& live) {
  auto fail = [&](const Error& e) -> Status {
    (void)store::exec(db, "ROLLBACK");  // may find no transaction left; nothing else to do
    spdlog::error("Speichern fehlgeschlagen: {}", e.chain());
    return e;
  };
  if (auto s = store::exec(db, "BEGIN IMMEDIATE"); !s) return fail(s.error());

  auto rows = std::make_shared<LiveBatch>();
  size_t dropped = 0;
  std::optional<Error> first_drop;
  std::vector<std::pair<Incoming::Pulled::Reply*, bool>> pulled;  // told after the commit
  for (auto& in : batch) {
    if (auto* p = std::get_if<Incoming::Pulled>(&in.item)) {
      bool stored = false;
      if (auto s = store_pulled(db, *p, *rows, stored); !s) return fail(s.error());
      if (p->reply) pulled.emplace_back(p->reply.get(), stored);
      continue;
    }
    Status s = store_item(db, in, *rows);
    if (s) continue;
    // A fault of the database (full, read-only, locked, I/O) fails the whole batch, which is kept;
    // a fault of the row itself would fail again on every retry, so that item alone is dropped.
    if (!store::row_fault(db)) return fail(s.error());
    if (!first_drop) first_drop = s.error();
    ++dropped;
  }
  if (auto s = store::exec(db, "COMMIT"); !s) return fail(s.error());

  if (dropped) spdlog::warn("{} Einträge nicht gespeichert: {}", dropped, first_drop->chain());
  if (!rows->empty()) live.send(std::move(rows));
  for (auto [reply, stored] : pulled) reply->answer(stored);
  return Unit{};
}

void writer(std::filesystem::path path, store::Db db, CaptureReceiver rx, LiveSender live,
            Timings timings, std::shared_ptr<Health> health) {
  take_connection(db);
  std::vector<Incoming> batch;  // kept across failed attempts
  std::optional<Incoming::Reopen> reopen;
  bool retry_at_once = false;
  int attempts_after_close = 0;
  Outage outage;

  for (;;) {
    if (batch.empty()) {
      auto first = rx.recv();
      if (!first) return;  // closed and empty
      if (auto* r = std::get_if<Incoming::Reopen>(&first->item)) {
        reopen = std::move(*r);
      } else {
        batch.push_back(std::move(*first));
        // A pulled page is a batch already, and its puller waits for it: no delay.
        if (!std::holds_alternative<Incoming::Pulled>(batch.back().item))
          rx.wait_until(Clock::now() + timings.batch_delay, kBatchMax + 1 - batch.size());
      }
    } else if (!retry_at_once) {
      std::this_thread::sleep_for(timings.retry_delay);
    }
    retry_at_once = false;

    if (!reopen) drain(rx, batch, reopen);
    if (!batch.empty()) {
      Status stored = write_batch(db, batch, live);
      if (health) outage.after_batch(stored, timings, *health);
      if (stored) {
        batch.clear();
        attempts_after_close = 0;
        // Reported once the backlog fits one batch, so that a long outage gives one event.
        if (health && rx.queued() <= kBatchMax) outage.report(db, *health);
        maybe_checkpoint(db, rx);
      } else if (rx.is_closed() && !reopen &&
                 ++attempts_after_close >= timings.final_attempts) {
        spdlog::error("{} Einträge nicht gespeichert, die Aufzeichnung der Anlage endet",
                      batch.size() + rx.queued());
        return;
      }
    }
    if (reopen) {
      if (!reopen_database(path, db, *reopen)) return;  // queued items are discarded
      reopen.reset();
      retry_at_once = true;
    }
  }
}

Result<Running> start(const std::filesystem::path& path, Timings timings, size_t capture_bytes) {
  auto db = store::open(path);
  if (!db) return db.error();
  auto health = std::make_shared<Health>();
  auto [tx, rx] = make_capture(health, capture_bytes);
  LiveSender live(kLiveCapacity);
  std::promise<void> finished;
  std::shared_future<void> done = finished.get_future().share();
  std::thread([path, db = std::move(*db), rx = std::move(rx), live, timings, health,
               finished = std::move(finished)]() mutable {
    writer(path, std::move(db), std::move(rx), std::move(live), timings, std::move(health));
    finished.set_value();
  }).detach();
  return Running{std::move(tx), std::move(live), std::move(done), std::move(health)};
}

}  // namespace writer
