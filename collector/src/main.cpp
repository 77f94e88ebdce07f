// Process entry of bv-collector: the command line decides, then the collector serves.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/cli.hpp"
#include "base/env.hpp"
#include "http/rt.hpp"
#include "install/setup_gui.hpp"
#include "install/standalone.hpp"
#include "base/version.hpp"
#include "core/serve/startup.hpp"

namespace {

bool has(const std::vector<std::string>& args, const char* a) {
  for (const auto& s : args)
    if (s == a) return true;
  return false;
}

// Setup mode: BV_GUI_SETUP exactly "1" and every argument (if any) a Finder "-psn" argument.
bool setup_mode(const std::vector<std::string>& args) {
  auto v = env::get("BV_GUI_SETUP");
  if (!v || *v != "1") return false;
  for (const auto& a : args)
    if (a.size() < 4 || a.compare(0, 4, "-psn") != 0) return false;
  return true;
}

int finish(const Status& r) {
  std::fflush(stdout);
  if (r.ok()) return 0;
  std::fprintf(stderr, "Error: %s\n", r.error().chain().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  if (setup_mode(args)) {
    // The setup page drives a runtime of its own.
    auto r = setup_gui::run();
    return finish(r);
  }

  rt::start();

  if (has(args, "--version")) {
    std::printf("%s\n", version::kVersion);
    return 0;
  }
  if (has(args, "--install-standalone")) {
    bool lock_local = !has(args, "--no-lock-local");
    std::optional<std::string> pw = env::get_nonempty("BV_SETUP_PASSWORD");
    if (!pw) pw = cli::ask_password();
    return finish(cli::report(standalone::setup_standalone(pw, lock_local)));
  }
  if (has(args, "--uninstall-standalone")) {
    return finish(cli::report(standalone::remove_standalone()));
  }
  if (has(args, "--autostart")) env::set("BV_AUTOSTART", "1");
  return finish(startup::run());
}
