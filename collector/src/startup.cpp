/*
 * Brings the collector up in a fixed order, then serves until it ends. run() settles the
 * environment and data folder, binds a port, announces and stores its number, starts the plants
 * and hands the listener to the server. The folder lock is requested before the port file is read
 * or a plant starts, and binding comes before the plants because each one is given the bound port.
 * The helpers above run() turn untrusted text from variables and files into a checked value or
 * nothing, so a malformed setting falls back to a default instead of ending the start.
 */
#include "startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "env.hpp"
#include "exit_task.hpp"
#include "flags.hpp"
#include "http/http.hpp"
#include "logging.hpp"
#include "awake.hpp"
#include "plants.hpp"
#include "routes.hpp"
#include "selfupdate.hpp"
#include "store.hpp"
#include "rt.hpp"
#include "service.hpp"
#include "watchdog.hpp"

namespace fs = std::filesystem;

namespace startup {

// How long a start waits for a collector that still uses the data folder.
constexpr std::chrono::seconds kFolderWait{3};

// Strips one leading plus sign, then accepts digits only, so "-1" and "80 " fail. from_chars
// reports overflow for the 16-bit target: "65535" passes, "65536" gives nothing. "0" is a valid
// result and makes run() ask for a free port.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint16_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + (s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return std::string(s);
}

std::string addon_options_path() {
  return env::get_nonempty("BV_ADDON_OPTIONS").value_or("/data/options.json");
}

void apply_addon_allow_send() {
  if (std::getenv("BV_ALLOW_SEND")) return;  // set to anything: left alone, file not read
  std::ifstream in(addon_options_path(), std::ios::binary);
  if (!in) return;
  auto j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  // A parse error yields a discarded value instead of an exception, and that is not an object
  // either, so a damaged file changes nothing.
  if (!j.is_object()) return;
  auto it = j.find("allow_send");
  // Only the JSON boolean true switches sending on; the string "true" or the number 1 does not.
  if (it != j.end() && it->is_boolean() && it->get<bool>()) env::set("BV_ALLOW_SEND", "1");
}

std::string sibling(const std::string& main_db, const std::string& name) {
  fs::path p(main_db);
  return (p.parent_path() / name).string();
}

namespace {

// A missing, blank or malformed file gives nothing, which run() treats like a first start without
// a remembered port.
std::optional<uint16_t> read_port_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return std::nullopt;
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return parse_port(std::string_view(s).substr(b, e - b + 1));
}

// Writes a temporary file and renames it over the target, so a reader finds the old number or the
// new one, not a partial text. The process id keeps two processes from sharing a temporary file.
// Failures are dropped and the start goes on.
void write_port_file(const std::string& path, uint16_t port) {
  std::string text = std::to_string(port);
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

// The announcement goes out in one write, so a reader never sees half a line.
void announce(uint16_t port) {
  // The write below bypasses stdio, so text still buffered there has to go out first to keep its
  // place.
  std::fflush(stdout);
  std::string line = "BV_LISTENING " + std::to_string(port) + "\n";
  ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)n;
}

}  // namespace

Status run() {
  // 1-3: send permission, adoption of a newer program, logging.
  apply_addon_allow_send();
  service::self_update(kVersion);
  logging::init(env::get("BV_LOG").value_or("info"));

  // 4: data paths.
  std::string main_db = env::get_nonempty("BV_DB").value_or(store::default_path());
  std::string port_file = sibling(main_db, "collector.port");
  if (auto folder = fs::path(main_db).parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);  // a first start: the port file needs the folder
    if (ec) return Error(ec.message()).context("Datenordner " + folder.string() + " lässt sich nicht anlegen");
  }
  if (auto st = lock_data_folder(main_db, kFolderWait); !st) return st;

  // 5-6: port and bind address.
  uint16_t port = kDefaultPort;
  // An unreadable number falls back to the default port, while an explicit 0 is kept.
  if (auto v = env::get("BV_PORT")) port = parse_port(*v).value_or(kDefaultPort);
  std::optional<uint16_t> stored;
  // The remembered port counts only when 0 was asked for; BV_FRESH, even set to empty text, skips
  // it.
  if (port == 0 && !std::getenv("BV_FRESH")) stored = read_port_file(port_file);
  std::string bind_addr = "0.0.0.0";
  if (auto v = env::get("BV_BIND"))
    if (auto a = parse_ipv4(*v)) bind_addr = *a;

  // 7: bind.
  Result<std::shared_ptr<http::Listener>> listener = Error("not bound");
  if (stored) {
    listener = http::bind(bind_addr, *stored);
    // The remembered port may be taken by now, so the system picks a free one.
    if (!listener) listener = http::bind(bind_addr, 0);
  } else {
    listener = http::bind(bind_addr, port);
  }
  if (!listener)
    return listener.error().context(fmt::format("Port {} an {} lässt sich nicht öffnen (BV_PORT wählt einen anderen)",
                                                stored ? 0 : port, bind_addr));

  // 8: announce and remember the port.
  uint16_t bound = http::local_port(**listener);
  announce(bound);
  write_port_file(port_file, bound);

  // 9-10: page file and process flags.
  std::optional<std::string> ui = env::get("BV_UI");
  flags::load_from(main_db);

  // 11-12: "main" first (its failure ends start-up), then every listed plant in list order.
  auto registry = std::make_shared<PlantRegistry>();
  exit_task::on_stop_signals(registry);
  auto main_app = start_plant("main", main_db, main_db, ui, registry, bound);
  if (!main_app) return main_app.error();
  for (const auto& m : plant_list(main_db)) {
    if (m.id == "main") continue;
    auto db = (fs::path(plant_dir(main_db, m.id)) / "collector.db").string();
    auto r = start_plant(m.id, db, main_db, ui, registry, bound);
    // Unlike "main", a listed plant that fails is logged and the loop goes on with the next.
    if (!r) spdlog::error("Anlage {} konnte nicht gestartet werden: {}", m.id, r.error().chain());
  }

  // 13-14: keep the machine awake; the self-update thread (standalone copy only).
  awake::hold();
  selfupdate::spawn(main_db);
  http::Handler root = root_router(main_app->clone());

  // 15-18: serve.
  spdlog::info("Busvane Collector {} – Oberfläche: http://127.0.0.1:{}", kVersion, bound);
  auto platform = env::get("BV_PLATFORM");
  if (platform && (*platform == "android" || *platform == "ios")) {
    watchdog::serve(*listener, bind_addr, bound, root, server_options());
  } else {
    http::serve(*listener, root, server_options());
  }
  rt::wait();
  return {};
}

}  // namespace startup
