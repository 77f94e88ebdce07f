// The network side of the self-update: the manifest check and the installation.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <spdlog/spdlog.h>
#include <thread>

#include "base/env.hpp"
#include "base/http_client.hpp"
#include "base/minisign.hpp"
#include "base/text.hpp"
#include "base/update_key.hpp"
#include "base/version.hpp"
#include "install/selfupdate.hpp"
#include "install/service.hpp"

namespace selfupdate {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMaxManifest = 1 << 20;
constexpr std::chrono::milliseconds kExecDelay{300};

httpc::Options options(uint64_t max_body) {
  httpc::Options o;
  o.connect_timeout = kConnectLimit;
  o.timeout = kOverallLimit;
  o.max_body = max_body;
  return o;
}

Error status_error(int status) { return Error("HTTP-Status " + std::to_string(status)); }

std::string now_local() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &t));
}

// The download file: created afresh for this user alone; removed again on every failure.
struct Download {
  fs::path path;
  int fd = -1;
  ~Download() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
  void keep() { path.clear(); }
};

Error sys_error(const std::string& what) { return Error(std::strerror(errno)).context(what); }

}  // namespace

Result<std::optional<Newer>> check() {
  const std::string url = env::get("BV_UPDATE_MANIFEST").value_or(std::string(kManifestUrl));
  if (auto st = url_allowed(url); !st) return st.error();
  auto got = httpc::get(url, {}, options(kMaxManifest));
  if (!got) return got.error().error();
  if (got.value().status >= 400) return status_error(got.value().status);
  auto m = parse_manifest(got.value().body);
  if (!m) return m.error();
  const std::string checked = now_local();
  set([&](State& s) { s.checked = checked; });
  if (update_rules::compare_ver(text::trim(m->version), version::kVersion) <= 0) {
    set([](State& s) { s.available.reset(); });
    return std::optional<Newer>();
  }
  if (!m->entry) return std::optional<Newer>();  // newer, but not for this platform
  set([&](State& s) { s.available = m->version; });
  return std::optional<Newer>(Newer{m->version, *m->entry});
}

Error install(const Newer& newer) {
  if (auto st = url_allowed(newer.entry.url); !st) return st.error();
  // Key and signature first: nothing is fetched for an update that cannot be checked.
  auto signed_by = update_rules::read_signed(update_key::kPublicKey, newer.entry.signature);
  if (!signed_by) return signed_by.error();

  // The executable streams to disk while it is hashed; it is never held whole.
  const fs::path exe = service::standalone_exe();
  Download dl;
  dl.path = exe;
  dl.path += ".download";
  std::error_code ec;
  fs::remove(dl.path, ec);
  dl.fd = ::open(dl.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (dl.fd < 0) {
    Error e = sys_error(dl.path.string() + " lässt sich nicht anlegen");
    dl.path.clear();
    return e;
  }
  minisign::Hasher hash;
  bool write_failed = false;
  auto sink = [&](std::string_view piece) {
    hash.update(piece);
    while (!piece.empty()) {
      ssize_t n = ::write(dl.fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return !(write_failed = true);
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  httpc::Request req;
  req.url = newer.entry.url;
  auto got = httpc::send(req, options(kMaxPayload), sink);
  if (write_failed) return sys_error(dl.path.string() + " lässt sich nicht schreiben");
  if (!got) return got.error().error();
  if (got.value().status >= 400) return status_error(got.value().status);
  if (::fsync(dl.fd) != 0) return sys_error(dl.path.string() + " lässt sich nicht schreiben");
  ::close(dl.fd);
  dl.fd = -1;

  const std::string version(text::trim(newer.version));
  Status verified = update_rules::accept(*signed_by, hash.finish(), version);
  if (!verified) {
    spdlog::warn("Update {} verworfen: {}", version, verified.error().message);
    return Error("Signatur des Updates ungültig – Update verworfen");
  }

  spdlog::info("Selbst-Aktualisierung auf {}", newer.version);
  if (auto st = service::replace_file(dl.path, exe); !st) return st.error();
  fs::remove(dl.path, ec);
  dl.keep();
  // Answers already handed to the server (the request that started this installation) leave before
  // the process image is replaced.
  std::this_thread::sleep_for(kExecDelay);
  (void)service::restart_self(exe);
  // Running it failed: the previous program goes back in place, so the next start still runs.
  fs::path old = exe;
  old += ".old";
  if (::rename(old.c_str(), exe.c_str()) != 0)
    spdlog::error("Vorige Version nicht zurückgelegt: {}", std::strerror(errno));
  return Error("Neustart nach dem Update fehlgeschlagen");
}

}  // namespace selfupdate
