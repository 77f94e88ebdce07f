#pragma once
// The plant writer: one thread per plant that owns the read-write connection, takes capture items
// from the plant's capture channel in batches, stores each batch in one transaction and hands the
// telegram rows of every committed batch to the plant's live broadcast.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "store/broadcast.hpp"
#include "store/channel.hpp"
#include "base/error.hpp"
#include "store/store.hpp"

namespace writer {

// A capture item.
struct Incoming {
  struct Telegram {
    knxip::Telegram telegram;
    int64_t ts_us = 0;  // receive time, microseconds since the Unix epoch
  };
  struct Ack {
    int64_t ts_us = 0;
    uint8_t code = 0;  // 0 ack, 1 nack, 2 busy, 3 other
  };
  // Stamped with the time the writer stores it.
  struct Event {
    std::string kind;  // "connect", "disconnect", "gap", "info", ...
    std::string text;
  };
  // An event with its own time (copied from another collector).
  struct EventAt {
    int64_t ts_us = 0;
    std::string kind;
    std::string text;
  };
  // Reopen handshake: the writer closes its connection and fulfils `closed`, then waits for
  // `resume` (a dropped promise counts as signalled) and opens the same path again.
  struct Reopen {
    std::promise<void> closed;
    std::future<void> resume;
  };

  // One page pulled from another collector, stored whole in one transaction with the pull
  // cursors (meta remote_tel, remote_ev, and remote_epoch when set), and only while the stored
  // cursors still equal the page's start and `reply->current()` holds; otherwise it is dropped.
  struct Pulled {
    struct Reply {
      std::function<bool()> current;     // false once the pulling task was told to stop
      std::function<void(bool)> done;    // told once: stored, or dropped / never stored
      bool answered = false;
      void answer(bool stored) {
        if (answered) return;
        answered = true;
        if (done) done(stored);
      }
      ~Reply() { answer(false); }
    };
    std::vector<EventAt> events;         // copied events, stored first
    std::vector<Telegram> telegrams;
    std::vector<Event> own;              // the puller's own events, stamped when stored
    int64_t tel_from = 0, ev_from = 0;   // cursors the page starts at
    int64_t tel_to = 0, ev_to = 0;       // cursors after it
    std::optional<std::string> epoch;    // stored as remote_epoch when set
    std::shared_ptr<Reply> reply;
  };

  std::variant<Telegram, Ack, Event, EventAt, Reopen, Pulled> item;
};

// The telegram rows of one committed batch, shared by every live receiver.
using LiveBatch = std::vector<store::TelJson>;
using LiveSender = broadcast::Sender<LiveBatch>;
using LiveReceiver = broadcast::Receiver<LiveBatch>;
using CaptureSender = channel::Sender<Incoming>;
using CaptureReceiver = channel::Receiver<Incoming>;

constexpr size_t kLiveCapacity = 256;
// Bound of the capture channel in bytes (about two million telegrams): a batch delay, a pause of
// 10 s at 2,000 telegrams/s and a pulled page of 5,000 rows always fit, while a full disk can no
// longer take all the memory. What does not fit is counted in Health and reported as an event.
constexpr size_t kCaptureBytes = size_t{256} << 20;
// Bytes one capture item holds while it is queued (its own size and what it owns on the heap).
size_t item_bytes(const Incoming& in);
// Page cache of the writer's connection: every insert touches the newest leaf of each index for
// its source and destination address, so an installation with a few thousand addresses needs a
// few thousand hot pages; SQLite's default (2 MiB) would make every insert read and spill pages.
constexpr const char* kWriterCachePragma = "PRAGMA cache_size=-32768";  // 32 MiB
// The writer checkpoints the write-ahead log itself: when the channel is idle and the log holds
// this many pages (SQLite's own threshold) ...
constexpr int kCheckpointIdlePages = 1000;
// ... and under sustained traffic only past this many (64 MiB of 4 KiB pages), so that the pages
// each batch touches again are copied into the database once per many batches, not every batch.
constexpr int kCheckpointBusyPages = 16384;
// A batch ends when it holds more than this many items (so at most kBatchMax + 1).
constexpr size_t kBatchMax = 5000;

struct Timings {
  // Pause after the first item of a batch, so that a burst goes into one transaction.
  // The pause ends early once the channel holds enough items to fill the batch, or closes.
  std::chrono::milliseconds batch_delay{150};
  // Pause before a batch that could not be stored is tried again.
  std::chrono::milliseconds retry_delay{1000};
  // Attempts left for a failing batch once the channel is closed, before the writer gives up
  // (and logs how many items were lost).
  int final_attempts = 3;
  // Batches that have failed this long make the failure visible in the plant's status.
  std::chrono::milliseconds report_after{5000};
};

// How the plant's storing goes, shared by the writer, the capture channel and the status.
class Health {
 public:
  // The error's message while batches have failed for longer than Timings::report_after.
  std::optional<std::string> failure() const;
  void set_failure(std::optional<std::string> message);
  // Items the capture channel refused for its bound, counted until the writer reports them.
  std::atomic<uint64_t> refused_telegrams{0};
  std::atomic<uint64_t> refused_other{0};

 private:
  mutable std::mutex m_;
  std::optional<std::string> failure_;
};

// A capture channel bounded to `max_bytes`; refused items are counted in `health`.
std::pair<CaptureSender, CaptureReceiver> make_capture(std::shared_ptr<Health> health,
                                                        size_t max_bytes = kCaptureBytes);

// The requester's side of a reopen handshake.
struct ReopenHandle {
  std::future<void> closed;   // ready once the writer has closed its connection
  std::promise<void> resume;  // set (or drop) once the file is in place
};
// A Reopen item for the capture channel, and the handle that drives it.
std::pair<Incoming, ReopenHandle> reopen_request();

// The body of the writer thread: returns when the capture channel is closed and empty, or when
// the database cannot be opened again after a reopen handshake. With `health`, a lasting failure
// is shown there, and once batches are stored again one event says so and one event names the
// items the channel refused meanwhile.
void writer(std::filesystem::path path, store::Db db, CaptureReceiver rx, LiveSender live,
            Timings timings = {}, std::shared_ptr<Health> health = nullptr);

// Stores the batch in one transaction; on success broadcasts its telegram rows (when any).
// A batch that cannot be stored is rolled back and logged; its items stay in `batch` for a retry,
// and the error is returned.
Status write_batch(store::Db& db, std::vector<Incoming>& batch, const LiveSender& live);

// A running writer as a plant holds it.
struct Running {
  CaptureSender tx;
  LiveSender live;
  std::shared_future<void> done;  // ready when the writer thread has ended
  std::shared_ptr<Health> health;
};
// Opens the database, makes the capture channel (bounded to `capture_bytes`) and the live
// broadcast and starts the writer on a detached thread.
Result<Running> start(const std::filesystem::path& path, Timings timings = {},
                      size_t capture_bytes = kCaptureBytes);

}  // namespace writer
