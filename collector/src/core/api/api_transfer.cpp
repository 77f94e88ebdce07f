#include "core/api/api_transfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <system_error>

#include "base/version.hpp"
#include "core/connect.hpp"
#include "core/guard_core.hpp"
#include "exchange/transfer_export.hpp"
#include "exchange/transfer_names.hpp"
#include "exchange/transfer_swap.hpp"
#include "exchange/transfer_turn.hpp"
#include "exchange/transfer_unpack.hpp"
#include "http/json_out.hpp"
#include "http/rt.hpp"
#include "platform/platform.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace api_transfer {
namespace {

constexpr size_t kDownloadPiece = 256 * 1024;
// The body arrives in small pieces; they are gathered on the io thread (a copy, never a wait) and
// written out on the blocking pool about this much at a time.
constexpr size_t kUploadWrite = 1 << 20;
// The writer reopens the database after the swap; the plant's own writes come after that.
constexpr std::chrono::milliseconds kSettle{300};

// Runs work on the blocking pool within the plant's transfer turn.
template <class F>
void in_turn(const App& app, F work) {
  transfer::take_turn(app.db, [work = std::move(work)](transfer::Ticket t) mutable {
    rt::blocking([work = std::move(work), t = std::move(t)]() mutable { work(std::move(t)); });
  });
}

std::optional<uint64_t> content_length(const http::Request& req) {
  auto v = req.header("content-length");
  if (!v) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

// The connection the plant's stored settings name, when they name a host; else none.
void connect_from_stored(const App& app) {
  auto cfg = stored_iface(app.db);
  if (cfg && !cfg->host.empty()) {
    start_conn(app, *cfg);
  } else {
    auto lk = stop_conn(app);
  }
}

// One import, from the first byte of the upload to the answer.
struct Import {
  explicit Import(App a) : app(std::move(a)) {}
  App app;
  transfer::Ticket ticket;
  http::Reply reply;
  fs::path upload;
  int fd = -1;
  std::string gathered;  // body bytes not written yet (touched by one side at a time)
  std::atomic<bool> answered{false};

  ~Import() { close_upload(); }
  void close_upload() {
    if (fd >= 0) ::close(fd);  // a failing flush is not a failing upload
    fd = -1;
  }
  // The first answer counts; the upload goes with a failed one.
  void fail(int status, std::string_view text) {
    if (answered.exchange(true)) return;
    close_upload();
    std::error_code ec;
    fs::remove(upload, ec);
    reply(http::error_json(status, text));
    ticket.release();
  }
  void succeed(http::Response r) {
    if (answered.exchange(true)) return;
    reply(std::move(r));
    ticket.release();
  }
};

// Writes the gathered bytes; false after answering a failed write.
bool write_gathered(const std::shared_ptr<Import>& run) {
  const char* p = run->gathered.data();
  size_t n = run->gathered.size();
  while (n > 0) {
    ssize_t w = ::write(run->fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (err == ENOSPC || err == EDQUOT) {
        run->fail(500, transfer::kNoSpace);
      } else {
        spdlog::error("Import: Upload nicht gespeichert: {}", std::generic_category().message(err));
        run->fail(500, "Datei konnte nicht gespeichert werden");
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  run->gathered.clear();
  return true;
}

void finish(const std::shared_ptr<Import>& run, const fs::path& backup, const nlohmann::json& manifest) {
  const App& app = run->app;
  std::optional<tunnel::IfaceConfig> cfg;
  if (auto db = store::open(app.db)) {
    (void)store::set_meta(*db, "send_enabled", "0");
    (void)store::event(*db, "import", "Anlage aus Exportdatei übernommen");
    if (auto text = store::get_meta(*db, "iface"))
      if (auto parsed = tunnel::IfaceConfig::from_json(*text)) cfg = std::move(*parsed);
  }
  if (cfg && !cfg->host.empty()) {
    start_conn(app, *cfg);
  } else {
    auto lk = stop_conn(app);
  }
  nlohmann::json body;
  body["backup"] = backup.string();
  body["manifest"] = manifest;
  body["ok"] = true;
  run->succeed(http::json(200, body));
}

// Unpacked, checked and swapped in under the writer's handshake. What a refused archive left in
// import-tmp goes at once, so that it takes no space until the next import.
void take_over(const std::shared_ptr<Import>& run) {
  const App& app = run->app;
  run->close_upload();
  auto unpacked = transfer::unpack(run->upload, app.db);
  std::error_code ec;
  fs::remove(run->upload, ec);
  const fs::path tmp = transfer::data_folder(app.db) / "import-tmp";
  auto refuse = [&](int status, const std::string& text) {
    fs::remove_all(tmp, ec);
    run->fail(status, text);
  };
  if (!unpacked) {
    const auto& msg = unpacked.error().message;
    return refuse(msg == transfer::kNoSpace ? 500 : 400, msg);
  }
  if (!app.tx.is_open()) return refuse(500, transfer::kNotReady);
  if (auto s = transfer::prepare(unpacked->dir / "collector.db", app.db, app.id == "main"); !s)
    return refuse(500, "Import fehlgeschlagen: " + s.error().message);
  // The running bus must not end up in the imported recording: its connection stops first.
  { auto lk = stop_conn(app); }
  auto swapped = transfer::swap_with_writer(app.tx, unpacked->dir, app.db);
  if (!swapped) {
    connect_from_stored(app);
    return refuse(500, swapped.error().message);
  }
  rt::after(kSettle, [run, backup = *swapped, manifest = std::move(unpacked->manifest)] {
    rt::blocking([run, backup, manifest] { finish(run, backup, manifest); });
  });
}

}  // namespace

void export_local(const App& app, http::Request&& req, http::Reply reply) {
  if (auto refused = guard::local_only(req.peer)) return reply(std::move(*refused));
  in_turn(app, [app = app.clone(), reply = std::move(reply)](transfer::Ticket t) {
    auto path = transfer::export_archive(app.db, platform::downloads_dir(), version::kVersion);
    t.release();
    if (!path) {
      spdlog::error("Export fehlgeschlagen: {}", path.error().chain());
      return reply(http::error_json(500, path.error().message));
    }
    std::error_code ec;
    auto size = fs::file_size(*path, ec);
    reply(http::ok_json({{"name", path->filename().string()}, {"path", path->string()}, {"size", ec ? 0 : size}}));
  });
}

void export_file(const App& app, http::Request&&, http::Reply reply) {
  in_turn(app, [app = app.clone(), reply = std::move(reply)](transfer::Ticket t) {
    auto path = transfer::export_archive(app.db, transfer::data_folder(app.db) / "exports", version::kVersion);
    if (!path) {
      spdlog::error("Export fehlgeschlagen: {}", path.error().chain());
      return reply(http::text(500, "Export fehlgeschlagen"));
    }
    // Sent from the open file, which leaves the folder at once: the next export may take the name.
    std::shared_ptr<FILE> file(std::fopen(path->c_str(), "rbe"), [](FILE* f) {
      if (f) std::fclose(f);
    });
    const int err = errno;
    std::error_code ec;
    fs::remove(*path, ec);
    t.release();
    if (!file) return reply(http::text(500, std::generic_category().message(err)));
    http::Response r;
    r.header("Content-Type", "application/octet-stream");
    r.header("Content-Disposition", "attachment; filename=\"export.bva\"; filename*=UTF-8''" +
                                        transfer::urlencode(path->filename().string()));
    r.stream = [file](std::string& out) {
      const size_t at = out.size();
      out.resize(at + kDownloadPiece);
      size_t n = std::fread(out.data() + at, 1, kDownloadPiece, file.get());
      out.resize(at + n);
      if (n < kDownloadPiece && std::ferror(file.get())) throw std::runtime_error("Export nicht lesbar");
      return n == kDownloadPiece;
    };
    reply(std::move(r));
  });
}

void import_upload(const App& app, http::Request&& req, http::Reply reply) {
  if (auto refused = guard::local_only(req.peer)) return reply(std::move(*refused));
  auto run = std::make_shared<Import>(app.clone());
  run->reply = std::move(reply);
  run->upload = transfer::data_folder(app.db) / "import-upload.bva";
  auto request = std::make_shared<http::Request>(std::move(req));
  in_turn(app, [run, request](transfer::Ticket t) {
    run->ticket = std::move(t);
    // An upload that cannot fit is refused before a byte of it is read.
    if (auto n = content_length(*request); n && *n > transfer::free_space(transfer::data_folder(run->app.db)))
      return run->fail(500, transfer::kNoSpace);
    run->fd = ::open(run->upload.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (run->fd < 0) {
      const int err = errno;
      if (run->answered.exchange(true)) return;
      run->reply(http::error_json(500, std::generic_category().message(err)));
      return run->ticket.release();
    }
    http::BodySink sink;
    run->gathered.reserve(kUploadWrite + (64 << 10));
    sink.piece = [run](std::string_view piece, std::function<void()> more) {
      run->gathered.append(piece);
      if (run->gathered.size() < kUploadWrite) return more();
      rt::blocking([run, more = std::move(more)] {
        if (write_gathered(run)) more();
      });
    };
    sink.end = [run](int status) {
      if (status != 0) return run->fail(400, "Übertragung abgebrochen");
      rt::blocking([run] {
        if (write_gathered(run)) take_over(run);
      });
    };
    http::stream_body(*request, std::nullopt, std::move(sink));
  });
}

}  // namespace api_transfer
