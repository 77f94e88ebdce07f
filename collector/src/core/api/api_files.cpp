/*
 * Passes files between the page and this machine. open_file puts a checked path into the plant's
 * pending slot, and pending_file takes it out once and sends the bytes; the slot's mutex guards
 * both steps. save_csv goes the other way and writes text from the page into the downloads folder.
 * Disk access runs in rt::blocking tasks.
 */
#include "core/api/api_files.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/docfile.hpp"
#include "core/api/api_core.hpp"
#include "core/guard_core.hpp"
#include "exchange/transfer_csv.hpp"
#include "exchange/transfer_names.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "http/rt.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace api_files {
namespace {

const http::Field kOpenReq[] = {{"path", http::Kind::String}};
const http::Field kSaveReq[] = {{"name", http::Kind::String}, {"content", http::Kind::String}};

// A regular file at that path (symbolic links followed); a text with a NUL byte names none.
bool regular_file(const std::string& path) {
  // File system calls end a path at the first NUL, so the file tested would not be the one the
  // full text names.
  if (path.find('\0') != std::string::npos) return false;
  // The error_code overload makes a failed lookup count as no regular file instead of throwing
  // inside the task.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

// The hand-over routes give the user's files to whoever asks, so they serve this machine only,
// also on a headless collector that admits the local network elsewhere.
void open_file(const App& app, http::Request&& req, http::Reply reply) {
  nlohmann::json body;
  if (auto bad = http::read_json(req, kOpenReq, body)) return reply(bad->response());
  if (auto refused = guard::loopback_only(req.peer)) return reply(std::move(*refused));
  rt::blocking([slot = app.pending, path = body["path"].get<std::string>(), reply = std::move(reply)]() mutable {
    if (!regular_file(path)) return reply(http::error_json(400, "Datei nicht gefunden"));
    {
      std::lock_guard lk(slot->m);
      // A path that was not fetched yet is replaced: the slot holds one file, the latest.
      slot->path = std::move(path);
    }
    reply(http::ok_json());
  });
}

void pending_file(const App& app, http::Request&& req, http::Reply reply) {
  if (auto refused = guard::loopback_only(req.peer)) return reply(std::move(*refused));
  std::optional<std::string> path;
  {
    std::lock_guard lk(app.pending->m);
    // Taking the path and emptying the slot are one step under the lock, so two requests at once
    // cannot both get the file.
    path.swap(app.pending->path);
  }
  if (!path) return reply(http::empty(204));
  rt::blocking([path = std::move(*path), reply = std::move(reply)] {
    auto bytes = docfile::read(path);
    if (!bytes) return reply(http::text(500, bytes.error().message));
    http::Response r;
    r.body = std::move(*bytes);
    r.header("Content-Type", "application/octet-stream");
    // Header values are not suited to arbitrary text, so the name travels URL-encoded.
    r.header("x-file-name", transfer::urlencode(api_core::file_name(path).value_or("")));
    reply(std::move(r));
  });
}

void save_csv(const App&, http::Request&& req, http::Reply reply) {
  nlohmann::json body;
  if (auto bad = http::read_json(req, kSaveReq, body)) return reply(bad->response());
  if (auto refused = guard::local_only(req.peer)) return reply(std::move(*refused));
  std::string base = transfer::csv_base_name(body["name"].get_ref<const std::string&>());
  // Moves the text out of the parsed body, so a large file is not copied on its way to the task.
  auto content = std::make_shared<std::string>(std::move(body["content"].get_ref<std::string&>()));
  // The limit counts bytes, and a text of exactly kCsvLimit is still accepted.
  if (base.empty() || content->size() > transfer::kCsvLimit) return reply(http::error_json(400, "Ungültige Anfrage"));
  rt::blocking([base = std::move(base), content, reply = std::move(reply)] {
    auto saved = transfer::save_csv(platform::downloads_dir(), base, *content);
    if (!saved) {
      spdlog::warn("CSV-Datei nicht gespeichert: {}", saved.error().message);
      return reply(http::error_json(500, saved.error().message));
    }
    platform::reveal(*saved);
    // Answers the name of the file actually written, which need not equal the name sent.
    reply(http::ok_json({{"name", saved->filename().string()}}));
  });
}

}  // namespace api_files
