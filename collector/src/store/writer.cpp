#include "store/writer.hpp"

#include <spdlog/spdlog.h>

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

// Stores one item inside the batch transaction. A telegram row goes to `rows`.
Status store_item(store::Db& db, const Incoming& in, LiveBatch& rows) {
  if (auto* t = std::get_if<Incoming::Telegram>(&in.item)) {
    auto id = store::insert(db, t->ts_us, t->telegram);
    if (!id) return id.error();
    rows.push_back(store::to_json(*id, t->ts_us, t->telegram));
    return Unit{};
  }
  if (auto* a = std::get_if<Incoming::Ack>(&in.item)) return store::count_ack(db, a->ts_us, a->code);
  if (auto* e = std::get_if<Incoming::Event>(&in.item)) return store::event(db, e->kind, e->text);
  if (auto* e = std::get_if<Incoming::EventAt>(&in.item))
    return store::event_at(db, e->ts_us, e->kind, e->text);
  return Unit{};  // a reopen request never reaches a batch
}

}  // namespace

std::pair<Incoming, ReopenHandle> reopen_request() {
  Incoming::Reopen r;
  ReopenHandle h;
  h.closed = r.closed.get_future();
  r.resume = h.resume.get_future();
  return {Incoming{std::move(r)}, std::move(h)};
}

BatchResult write_batch(store::Db& db, std::vector<Incoming>& batch, const LiveSender& live) {
  auto fail = [&](const Error& e) {
    (void)store::exec(db, "ROLLBACK");  // may find no transaction left; nothing else to do
    spdlog::error("Speichern fehlgeschlagen: {}", e.chain());
    return BatchResult::failed;
  };
  if (auto s = store::exec(db, "BEGIN IMMEDIATE"); !s) return fail(s.error());

  auto rows = std::make_shared<LiveBatch>();
  size_t dropped = 0;
  std::optional<Error> first_drop;
  for (const auto& in : batch) {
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
  return BatchResult::stored;
}

void writer(std::filesystem::path path, store::Db db, CaptureReceiver rx, LiveSender live,
            Timings timings) {
  take_connection(db);
  std::vector<Incoming> batch;  // kept across failed attempts
  std::optional<Incoming::Reopen> reopen;
  bool retry_at_once = false;
  int attempts_after_close = 0;

  for (;;) {
    if (batch.empty()) {
      auto first = rx.recv();
      if (!first) return;  // closed and empty
      if (auto* r = std::get_if<Incoming::Reopen>(&first->item)) {
        reopen = std::move(*r);
      } else {
        batch.push_back(std::move(*first));
        rx.wait_until(Clock::now() + timings.batch_delay, kBatchMax + 1 - batch.size());
      }
    } else if (!retry_at_once) {
      std::this_thread::sleep_for(timings.retry_delay);
    }
    retry_at_once = false;

    if (!reopen) drain(rx, batch, reopen);
    if (!batch.empty()) {
      if (write_batch(db, batch, live) == BatchResult::stored) {
        batch.clear();
        attempts_after_close = 0;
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

Result<Running> start(const std::filesystem::path& path, Timings timings) {
  auto db = store::open(path);
  if (!db) return db.error();
  auto [tx, rx] = channel::make<Incoming>();
  LiveSender live(kLiveCapacity);
  std::promise<void> finished;
  std::shared_future<void> done = finished.get_future().share();
  std::thread([path, db = std::move(*db), rx = std::move(rx), live, timings,
               finished = std::move(finished)]() mutable {
    writer(path, std::move(db), std::move(rx), std::move(live), timings);
    finished.set_value();
  }).detach();
  return Running{std::move(tx), std::move(live), std::move(done)};
}

}  // namespace writer
