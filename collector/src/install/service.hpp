#pragma once
// Unattended operation: the collector as a systemd user service of the logged-in user, run from a
// standalone copy of the executable that keeps itself current.
//
// The unit lives in $XDG_CONFIG_HOME/systemd/user/, the standalone copy and `source.txt` (the program
// it was installed from) in $XDG_DATA_HOME/Busvane-Service/, apart from the recordings, and the
// service's standard output and error go to $XDG_STATE_HOME/Busvane/collector.log. `systemctl --user`
// is driven with argument lists; BV_SERVICE_DRYRUN = "1" writes every file but calls no service manager.
// All operations block; none opens a database.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/update_rules.hpp"
#include "platform/exec.hpp"

namespace service {

namespace fs = std::filesystem;

// The job label, shared with the desktop program: it names the unit and the unit hands it to the
// service's process in XPC_SERVICE_NAME, which is how a process knows it runs as the service.
inline constexpr std::string_view job_label = "de.busvane.collector";
inline constexpr std::string_view job_env = "XPC_SERVICE_NAME";
inline constexpr std::string_view exe_name = "bv-collector";

// The installation state, in this order. `supported` is always true and `translocated` always false
// on Linux; both are kept so the status document has the same shape everywhere.
struct ServiceStatus {
  bool supported = true;
  bool installed = false;           // the unit file exists and reads as text
  bool running_as_service = false;  // XPC_SERVICE_NAME equals the job label
  std::optional<std::string> program;  // the executable named by the unit's ExecStart=
  bool translocated = false;
};

// {"installed","program","running_as_service","supported","translocated"}, program null when absent.
nlohmann::json to_json(const ServiceStatus& s);

// ---- Places -------------------------------------------------------------------------------------
std::string home();          // HOME when set, non-empty and valid UTF-8, else "."
std::string unit_name();     // job label + ".service"
fs::path unit_path();        // $XDG_CONFIG_HOME/systemd/user/<unit_name>
fs::path log_path();         // $XDG_STATE_HOME/Busvane/collector.log
fs::path standalone_dir();   // $XDG_DATA_HOME/Busvane-Service
fs::path standalone_exe();   // standalone_dir()/bv-collector
fs::path source_file();      // standalone_dir()/source.txt

// The path this process was started from (read once, so a later rename of the file does not change
// it); empty when it cannot be found.
fs::path current_exe();

// True when both paths resolve (all links followed) to the same canonical path; false when either
// cannot be resolved.
bool same_file(const fs::path& a, const fs::path& b);

bool is_standalone();
bool is_standalone(const fs::path& running_exe);

// BV_SERVICE_DRYRUN is exactly "1".
bool dry_run();

// ---- Unit file ----------------------------------------------------------------------------------
// The unit text for `program`, with BV_PORT (default "8780") and BV_DB (when set and non-empty) of
// this process. Fails when a path cannot be written into a unit file: systemd refuses quotes,
// backslashes and control characters in the executable, and the log file cannot be quoted at all.
Result<std::string> unit_text(const fs::path& program);

// One quoted word of a unit line: `"` and `\` escaped, control characters as \xNN, "%" doubled.
std::string unit_quote(std::string_view value);
// Decodes the first word of a unit value the way systemd reads ExecStart= (quotes, C escapes, "%%");
// nullopt when it is malformed.
std::optional<std::string> unit_first_word(std::string_view value);

// Reads the unit text and fills `ServiceStatus`; never fails.
ServiceStatus status();
ServiceStatus status_of(const std::optional<std::string>& unit_file_text);

// ---- Installing ---------------------------------------------------------------------------------
// When the last step of an install or removal runs: the restart or stop of the unit, which ends this
// process when it is the service itself. Such a caller asks for `later`, stores and answers what it
// must, and then calls `finish` (exit_task::hand_over does that after draining the writers).
enum class Ending { now, later };

// Writes the unit for `program` and has the user's service manager (re)start it:
//   systemctl --user daemon-reload; systemctl --user enable <unit>; systemctl --user --no-block restart <unit>
// The restart goes last and is carried out by the service manager, so nothing waits on this process
// or its children.
Status install_exe(const fs::path& program, Ending ending = Ending::now);
// install_exe with the running executable.
Status install(Ending ending = Ending::now);
// Disables the unit, removes its file, reloads, and has the manager stop the service (last, --no-block).
Status uninstall(Ending ending = Ending::now);
// The last step alone: systemctl --user --no-block restart|stop <unit>. A unit that is not loaded has
// nothing to stop, so for a stop only a systemctl that cannot be run is a failure.
Status finish(bool restart);

// Copies the running executable (or a "bv-collector" beside it) into the standalone folder, notes the
// source in source.txt and installs the copy. Run from the copy itself, only the unit is rewritten.
Status install_standalone(Ending ending = Ending::now);
Status install_standalone(const fs::path& running_exe, Ending ending = Ending::now);
// The program install_standalone copies when running `running_exe`.
fs::path standalone_source(const fs::path& running_exe);
// uninstall, then (on success) the standalone folder goes, errors ignored.
Status uninstall_standalone(Ending ending = Ending::now);

// Replaces `target` with a copy of `source`: copy to "<target>.new" (0755, synced), keep the previous
// file as "<target>.old", then rename the new file over the target in one step.
Status replace_file(const fs::path& source, const fs::path& target);

// Replaces this process with `program` (see platform::restart_self).
using platform::restart_self;

// ---- Versions -----------------------------------------------------------------------------------
// Version order, shared with the desktop program.
using update_rules::compare_ver;
using update_rules::parse_ver;

// ---- Start-up adoption of a newer source --------------------------------------------------------
struct Adoption {
  enum class Kind { nothing, replaced, failed } kind = Kind::nothing;
  std::string version;  // the source's version text when replaced
};
// In the standalone copy: runs the program named by source.txt with --version and, when it reports a
// newer version than `current_version`, copies it over the standalone executable. Writes the notices
// ("Aktualisiert auf … – Neustart", "Aktualisierung aus … fehlgeschlagen: …") to standard error.
Adoption adopt_source(std::string_view current_version, const fs::path& running_exe);
// adopt_source for this process; after a replacement the process continues as the new program.
void self_update(std::string_view current_version);

}  // namespace service
