// Drives the desktop library from the command line for the end-to-end tests; one JSON line per
// result on standard output.
//   probe discover PROGRAM   the whole search; then reads standard input: "stop" ends the own
//                            collector and reports how; end of input leaves it running
//   probe ident PORT         the identity probe
//   probe handover PORT PATH the file hand-over, on this thread
//   probe unpack ARCHIVE DEST the updater's unpacking
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/discovery.hpp"
#include "desktop/handover.hpp"
#include "desktop/updater.hpp"

namespace {

int usage() {
  std::cerr << "usage: probe discover PROGRAM | ident PORT | handover PORT PATH | unpack ARCHIVE DEST\n";
  return 2;
}

void out(const nlohmann::json& j) { std::cout << j.dump() << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "discover" && argc == 3) {
    auto found = desktop::discover(argv[2]);
    if (!found) {
      out({{"ok", false}, {"error", found.error().message}});
      return 0;
    }
    out({{"ok", true}, {"port", found->port}, {"child", found->child ? nlohmann::json(found->child->pid()) : nullptr}});
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line != "stop") continue;
      desktop::stop_own_collector(found->child, found->port);
      auto st = found->child ? found->child->exited() : std::nullopt;
      out({{"stopped", true}, {"status", st ? nlohmann::json(*st) : nullptr}});
      return 0;
    }
    return 0;
  }
  if (cmd == "ident" && argc == 3) {
    auto r = desktop::ident(static_cast<uint16_t>(std::stoi(argv[2])));
    out({{"reply", r ? nlohmann::json(*r) : nullptr}});
    return 0;
  }
  if (cmd == "handover" && argc == 4) {
    out({{"sent", desktop::hand_over_file_now(static_cast<uint16_t>(std::stoi(argv[2])), argv[3])}});
    return 0;
  }
  if (cmd == "unpack" && argc == 4) {
    auto st = updater::unpack(argv[2], argv[3]);
    out({{"ok", st.ok()}, {"error", st ? nlohmann::json(nullptr) : nlohmann::json(st.error().chain())}});
    return 0;
  }
  return usage();
}
