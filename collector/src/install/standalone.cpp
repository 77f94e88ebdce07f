#include "install/standalone.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <spdlog/spdlog.h>
#include <fstream>
#include <iterator>

#include "base/docfile.hpp"
#include "base/env.hpp"
#include "base/guard_hash.hpp"
#include "base/port_file.hpp"
#include "base/text.hpp"
#include "install/service.hpp"
#include "platform/loopback.hpp"
#include "store/store.hpp"

namespace standalone {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kConnectLimit{400};
constexpr std::size_t kMinPasswordChars = 6;

Status no_password_error() {
  return Error("Bitte ein Zugangskennwort angeben – ohne Kennwort wäre der Collector im Netz offen.");
}

// The access settings of a set-up: a given password is stored; without one, an access hash must
// exist already or come from BV_PASSWORD (then it is stored, since the service will not have it).
Status settle_password(store::Db& db, const std::optional<std::string>& password) {
  std::string_view pw = password ? text::trim(*password) : std::string_view();
  std::optional<std::string> hash;
  if (!pw.empty()) {
    if (text::char_count(pw) < kMinPasswordChars) return Error("Bitte mindestens 6 Zeichen für das Kennwort verwenden.");
    hash = guard::password_hash(pw);
  } else {
    auto stored = store::get_meta(db, "access_pw");
    if (stored && !stored->empty()) return {};
    auto from_env = env::get_nonempty("BV_PASSWORD");
    if (!from_env) return no_password_error();
    hash = guard::password_hash(*from_env);  // the same form the guard derives from BV_PASSWORD
  }
  if (auto s = store::set_meta(db, "access_pw", *hash); !s) return s;
  return store::event(db, "access", "Zugangskennwort gesetzt");
}

// Writes all of `data` to the non-blocking socket, waiting at most `limit_ms` for room each time.
bool send_all(int fd, std::string_view data, int limit_ms) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    pollfd p{fd, POLLOUT, 0};
    if (n < 0 && errno == EAGAIN && ::poll(&p, 1, limit_ms) == 1) continue;
    return false;
  }
  return true;
}

}  // namespace

std::string main_db_path() { return env::get_nonempty("BV_DB").value_or(store::default_path()); }

bool ask_to_quit(const std::string& main_db) {
  auto port = port_file::read(docfile::beside(main_db, "collector.port"));
  if (!port || *port == 0) return false;
  int fd = platform::connect_loopback(*port, kConnectLimit);
  if (fd < 0) return false;
  bool sent = send_all(fd, quit_request, static_cast<int>(kConnectLimit.count()));
  ::close(fd);
  return sent;
}

Status setup_standalone(const std::optional<std::string>& password, bool lock_local) {
  const std::string main_db = main_db_path();
  {
    auto db = store::open(main_db);
    if (!db) return db.error();
    Status stored = store::transaction(*db, [&]() -> Status {
      if (auto s = settle_password(*db, password); !s) return s;
      if (auto s = store::set_meta(*db, "server_mode", "1"); !s) return s;
      if (auto s = store::set_meta(*db, "lock_local", lock_local ? "1" : "0"); !s) return s;
      return store::event(*db, "service", "Dauerbetrieb eingerichtet (eigenständiger Collector)");
    });
    if (!stored) return stored;
  }
  // A plain collector on this data folder ends 200 ms after the request, long before the service
  // manager starts the copy on the same port; one that runs as the service refuses and is
  // restarted by the install instead.
  (void)ask_to_quit(main_db);
  return service::install_standalone();
}

Status remove_standalone() {
  const std::string main_db = main_db_path();
  std::error_code ec;
  // A data folder without a database has no server mode to switch off; none is created for it.
  // One that cannot be used does not keep the service: the removal goes on and says why the
  // setting stays.
  if (fs::exists(main_db, ec)) {
    auto db = store::open(main_db);
    Status stored = !db ? Status(db.error()) : store::transaction(*db, [&]() -> Status {
      if (auto s = store::set_meta(*db, "server_mode", "0"); !s) return s;
      if (auto s = store::set_meta(*db, "lock_local", "0"); !s) return s;
      return store::event(*db, "service", "Dauerbetrieb entfernt");
    });
    if (!stored) spdlog::warn("Dauerbetrieb nicht ausgetragen: {}", stored.error().chain());
  }
  return service::uninstall_standalone();
}

}  // namespace standalone
