#pragma once
// Start-up of the serving collector: environment, data paths, port, plants, serving.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace startup {

constexpr uint16_t kDefaultPort = 8780;

// Serves until the process ends; returns only on an error of start-up or serving.
Status run();

// BV_ALLOW_SEND from the add-on options file, when unset (allow_send must be the boolean true).
void apply_addon_allow_send();
// Takes the data folder for this process (an exclusive lock on "collector.lock" beside the main
// database, held until the process ends), waiting up to `wait` for a collector that is ending.
Status lock_data_folder(const std::string& main_db, std::chrono::milliseconds wait);
// The file beside the main database with the given name ("collector.port", "anlagen.json").
std::string sibling(const std::string& main_db, const std::string& name);

}  // namespace startup
