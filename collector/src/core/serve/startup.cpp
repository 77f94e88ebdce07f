#include "core/serve/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/env.hpp"
#include "base/port_file.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "core/flags.hpp"
#include "core/exit_task.hpp"
#include "http/http.hpp"
#include "base/logging.hpp"
#include "platform/awake.hpp"
#include "core/plants.hpp"
#include "core/serve/routes.hpp"
#include "install/selfupdate.hpp"
#include "store/store.hpp"
#include "http/rt.hpp"
#include "install/service.hpp"
#include "core/watchdog.hpp"

namespace fs = std::filesystem;

namespace startup {

// How long a start waits for a collector that still uses the data folder.
constexpr std::chrono::seconds kFolderWait{3};

void apply_addon_allow_send() {
  if (std::getenv("BV_ALLOW_SEND")) return;  // set to anything: left alone, file not read
  std::ifstream in(env::addon_options_path(), std::ios::binary);
  if (!in) return;
  auto j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return;
  auto it = j.find("allow_send");
  if (it != j.end() && it->is_boolean() && it->get<bool>()) env::set("BV_ALLOW_SEND", "1");
}

std::string sibling(const std::string& main_db, const std::string& name) {
  fs::path p(main_db);
  return (p.parent_path() / name).string();
}

namespace {

// The announcement goes out in one write, so a reader never sees half a line.
void announce(uint16_t port) {
  std::fflush(stdout);
  std::string line = "BV_LISTENING " + std::to_string(port) + "\n";
  ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)n;
}

}  // namespace

Status run() {
  // 1-3: send permission, adoption of a newer program, logging.
  apply_addon_allow_send();
  service::self_update(version::kVersion);
  logging::init(env::get("BV_LOG").value_or("info"));

  // 4: data paths.
  std::string main_db = env::get_nonempty("BV_DB").value_or(store::default_path());
  const std::string port_path = sibling(main_db, "collector.port");
  if (auto folder = fs::path(main_db).parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);  // a first start: the port file needs the folder
    if (ec) return Error(ec.message()).context("Datenordner " + folder.string() + " lässt sich nicht anlegen");
  }
  if (auto st = lock_data_folder(main_db, kFolderWait); !st) return st;

  // 5-6: port and bind address.
  uint16_t port = kDefaultPort;
  if (auto v = env::get("BV_PORT")) port = text::parse_port(*v).value_or(kDefaultPort);
  std::optional<uint16_t> stored;
  if (port == 0 && !std::getenv("BV_FRESH")) stored = port_file::read(port_path);
  std::string bind_addr = "0.0.0.0";
  if (auto v = env::get("BV_BIND"))
    if (text::parse_ipv4(*v)) bind_addr = *v;

  // 7: bind.
  Result<std::shared_ptr<http::Listener>> listener = Error("not bound");
  if (stored) {
    listener = http::bind(bind_addr, *stored);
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
  (void)port_file::write(port_path, bound);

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
    if (!r) spdlog::error("Anlage {} konnte nicht gestartet werden: {}", m.id, r.error().chain());
  }

  // 13-14: keep the machine awake; the self-update thread (standalone copy only).
  awake::hold();
  selfupdate::spawn([main_db] { return selfupdate::auto_enabled(main_db); },
                    [main_db](const std::string& text) { selfupdate::write_event(main_db, text); });
  http::Handler root = root_router(main_app->clone());

  // 15-18: serve.
  spdlog::info("Busvane Collector {} – Oberfläche: http://127.0.0.1:{}", version::kVersion, bound);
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
