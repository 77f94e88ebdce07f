#pragma once
// The update checks: one at a time, the record of the last result, the dialogs' texts and the
// order of asking, installing and restarting. GTK-free: the shell hands in its dialog and restart.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "desktop/updater.hpp"

namespace desktop {

// The timer's waits.
struct UpdateTimings {
  std::chrono::seconds first{20};
  std::chrono::seconds period{43200};
};

// What a check needs of the program around it.
struct UpdateHooks {
  std::function<uint16_t()> port;  // the collector's port (0 when none is known yet)
  // A blocking dialog: title, message, OK label, optional cancel label; true for OK.
  std::function<bool(const std::string&, const std::string&, const std::string&, const std::optional<std::string>&)>
      ask;
  std::function<Result<std::optional<updater::Offer>>()> check = updater::check;
  std::function<Status(const updater::Offer&)> install;
  // Ends the own collector and runs the new program; returns only when that failed.
  std::function<void()> restart;
};

// CHECKING: true while a check runs. begin_check() claims it (false when a check runs already).
bool begin_check();
void end_check();
bool checking();
// LAST_CHECK: the time (Unix ms) and text of the last result.
void set_last(const std::string& result);
std::pair<int64_t, std::string> last_check();
// {"checking","lastCheck","result","store","version"} in this order.
nlohmann::ordered_json update_info();

// The message of the "available" dialog for the offer in language `lang`.
std::string available_message(const updater::Offer& offer, const std::string& lang);

// One check: the entry of every check (manual from the menu or the page, else the timer).
void check_update(const UpdateHooks& h, bool manual);
// The check itself; an error text on failure.
std::optional<std::string> run_update_check(const UpdateHooks& h, bool manual);

}  // namespace desktop
