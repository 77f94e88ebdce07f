/*
 * Writes, reads and removes the systemd user unit of the collector and manages the standalone copy
 * of its executable. Installing the copy goes through replace_file, a note of the source in
 * source.txt, unit_text and systemctl; removal runs the other way. At start-up adopt_source
 * follows that note back, asks the source for its version and puts a newer one in place through
 * the same replace_file. There is no shared mutable state: paths derive from the environment on
 * each call, and only the path of the running executable is cached. Errors travel up as Status or
 * Result with a context message.
 */
#include "install/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/docfile.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "platform/exec.hpp"

namespace service {
namespace {

constexpr std::string_view default_port = "8780";
// Bounds the wait for the source program's answer in adopt_source, which blocks its caller.
constexpr auto version_time_limit = std::chrono::seconds(10);
constexpr auto systemctl_time_limit = std::chrono::seconds(60);

// ---- Text helpers -------------------------------------------------------------------------------

using text::utf8_lossy;
bool utf8_valid(std::string_view s) { return text::valid_utf8(s); }

// Compares with six fixed ASCII characters instead of calling std::isspace, which depends on the
// locale and is undefined for negative char values such as UTF-8 bytes.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the argument, so the text behind it must outlive it; callers that pass
// a temporary copy the result into a string within the same expression.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An XDG base directory: the variable when it holds an absolute path, else `fallback` below home().
fs::path xdg_dir(const char* var, const char* fallback) {
  if (auto v = env::get(var); v && !v->empty() && fs::path(*v).is_absolute()) return *v;
  return fs::path(home()) / fallback;
}

// ---- Files --------------------------------------------------------------------------------------

Error sys_error(int err, const std::string& what) { return Error(std::strerror(err)).context(what); }
Error fs_error(const std::error_code& ec, const std::string& what) { return Error(ec.message()).context(what); }

// The whole file, when it can be read.
std::optional<std::string> read_bytes(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  // fread returns 0 both at the end and on an error, and only ferror tells them apart. It has to
  // be asked before fclose. A directory, for example, can be opened but fails on reading and so
  // yields nullopt.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return s;
}

// The whole file, when it can be read and is valid UTF-8.
std::optional<std::string> read_text(const fs::path& p) {
  auto s = read_bytes(p);
  if (!s || !utf8_valid(*s)) return std::nullopt;
  return s;
}

// Flushes a file that was written through another descriptor; a read-only descriptor is enough for
// fsync on Linux.
Status fsync_path(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sys_error(errno, "Öffnen von " + p.string() + " fehlgeschlagen");
  int rc = ::fsync(fd);
  // Saved at once, because close may overwrite errno before the message is built.
  int err = errno;
  ::close(fd);
  if (rc != 0) return sys_error(err, "Schreiben von " + p.string() + " fehlgeschlagen");
  return {};
}

// Replaces the file in one step (docfile::replace: own temporary file, flushed, renamed, folder flushed).
Status write_file(const fs::path& p, std::string_view text) {
  if (auto st = docfile::replace(p, text); !st) return st.error().context("Schreiben von " + p.string() + " fehlgeschlagen");
  return {};
}

// Folders that already exist are not an error, so repeated installations pass through here.
Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fs_error(ec, "Anlegen von " + dir.string() + " fehlgeschlagen");
  return {};
}

// ---- systemctl ----------------------------------------------------------------------------------

struct Systemctl {
  // An error here means systemctl gave no result at all; a run that ended with a non-zero status
  // is still a result. systemctl_ok rejects both, while the stop in finish accepts the second.
  Result<platform::RunResult> result;
  std::string command;  // "systemctl --user …" for messages
};

// The arguments go to the process as a list. The joined command serves messages alone, so its
// missing quoting does no harm.
Systemctl systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), {"systemctl", "--user"});
  std::string command;
  for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
  return {platform::run(args, systemctl_time_limit), std::move(command)};
}

// Runs systemctl and requires exit status 0.
Status systemctl_ok(std::vector<std::string> args) {
  auto call = systemctl(std::move(args));
  if (!call.result) return call.result.error();
  const auto& r = *call.result;
  if (r.success()) return {};
  // The message prefers what systemctl wrote to standard error. When that is blank it falls back
  // to the signal or the exit status, for example "Status 5".
  std::string detail(trim(utf8_lossy(r.err)));
  if (detail.empty())
    detail = r.signal ? "Signal " + std::to_string(r.signal) : "Status " + std::to_string(r.exit_code);
  return Error(detail).context(call.command + " fehlgeschlagen");
}

// ---- Unit text ----------------------------------------------------------------------------------

bool has_control(std::string_view s) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and every
  // non-ASCII path would count as holding control characters.
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// An absolute, normalised form of `p` for a unit file (the service manager needs absolute paths).
fs::path unit_abs(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

Error unit_path_error(const fs::path& p) {
  return Error("Der Pfad " + p.string() + " lässt sich nicht in einer systemd-Unit angeben");
}

// The executable of ExecStart=: systemd refuses quotes, backslashes and control characters in it.
Result<std::string> unit_exec_path(const fs::path& program) {
  std::string s = unit_abs(program).string();
  if (!utf8_valid(s) || has_control(s) || s.find_first_of("\"'\\") != std::string::npos)
    return unit_path_error(program);
  // Quoting is still needed after these refusals: it keeps blanks inside one word and doubles "%",
  // so /opt/a b/100% becomes "/opt/a b/100%%".
  return unit_quote(s);
}

// The file of StandardOutput=append:… takes no quoting; only "%" needs doubling.
Result<std::string> unit_append_path(const fs::path& file) {
  std::string s = unit_abs(file).string();
  // With no quotes around it, a blank at the end of the path would be lost when the line is read.
  // The path is absolute here, so back() has a character to look at.
  if (!utf8_valid(s) || has_control(s) || is_space(s.back())) return unit_path_error(file);
  std::string out;
  for (char c : s) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

// One C escape as systemd reads it; returns false for an unknown one.
bool unescape_one(std::string_view s, size_t& i, std::string& out) {
  // On entry i stands just behind the backslash, so a backslash that ends the text has nothing to
  // decode. On success i is behind the whole escape; after a failure the caller drops both i and
  // out.
  if (i >= s.size()) return false;
  char c = s[i++];
  switch (c) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case 's': out += ' '; return true;
    case '\\': case '"': case '\'': out += c; return true;
    case 'x': {
      if (i + 2 > s.size()) return false;
      unsigned v = 0;
      auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
      // Both digits must be consumed: "4g" stops after one and is refused, as is 00, which would
      // put a NUL into the path. "41" gives 65, the letter A.
      if (ec != std::errc() || p != s.data() + i + 2 || v == 0) return false;
      out += static_cast<char>(v);
      i += 2;
      return true;
    }
    default: return false;
  }
}

}  // namespace

// ---- Places -------------------------------------------------------------------------------------

std::string home() {
  auto h = env::get("HOME");
  return h && !h->empty() ? *h : std::string(".");
}

std::string unit_name() { return std::string(job_label) + ".service"; }
fs::path unit_path() { return xdg_dir("XDG_CONFIG_HOME", ".config") / "systemd" / "user" / unit_name(); }
fs::path log_path() { return xdg_dir("XDG_STATE_HOME", ".local/state") / "Busvane" / "collector.log"; }
// uninstall_standalone deletes this whole folder, so nothing that must outlast the service may be
// kept in it.
fs::path standalone_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share") / "Busvane-Service"; }
fs::path standalone_exe() { return standalone_dir() / exe_name; }
fs::path source_file() { return standalone_dir() / "source.txt"; }

fs::path current_exe() {
  // Fixed at the first call, not at process start. Once the running file has been replaced, Linux
  // reports this link with " (deleted)" appended, so the first call has to come before a
  // replacement, as it does in self_update.
  static const fs::path exe = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return exe;
}

// Compares resolved names, not inodes: two hard links to one file count as different. A target
// that does not exist yet gives false, which makes install_standalone copy.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea);
  fs::path cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

bool is_standalone(const fs::path& running_exe) {
  return !running_exe.empty() && same_file(running_exe, standalone_exe());
}
bool is_standalone() { return is_standalone(current_exe()); }

bool dry_run() {
  const char* v = std::getenv("BV_SERVICE_DRYRUN");
  return v != nullptr && std::string_view(v) == "1";
}

// ---- Unit file ----------------------------------------------------------------------------------

std::string unit_quote(std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : value) {
    // The unsigned value keeps UTF-8 bytes out of the control range and makes the two table
    // indexes below valid. A newline, 0x0a, is written as \x0a.
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Undoes unit_quote in two passes: "/opt/a b/100%%" first loses the doubled percent sign, then the
// quotes, and gives /opt/a b/100%.
std::optional<std::string> unit_first_word(std::string_view value) {
  // Specifiers first, as the service manager does; only "%%" occurs in our units.
  std::string v;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      v += value[i];
      continue;
    }
    // Any other specifier would need the service manager's own values to expand, so the word is
    // given up instead of returned wrong.
    if (i + 1 >= value.size() || value[i + 1] != '%') return std::nullopt;
    v += '%';
    ++i;
  }
  // Leading blanks and the prefix characters of ExecStart= are skipped because they are not part
  // of the path: -/usr/bin/x gives /usr/bin/x.
  std::string_view s = v;
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  while (i < s.size() && std::string_view("-@:+!").find(s[i]) != std::string_view::npos) ++i;
  std::string word;
  char quote = 0;
  while (i < s.size()) {
    char c = s[i++];
    if (quote == 0 && is_space(c)) break;
    // Tested before the quote characters, so an escaped quote joins the word instead of closing
    // it. Escapes are decoded inside and outside quotes alike.
    if (c == '\\') {
      if (!unescape_one(s, i, word)) return std::nullopt;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      // A quote may also open in the middle of a word: a"b c"d is the single word ab cd.
      quote = c;
    } else {
      word += c;
    }
  }
  // An unclosed quote is malformed, whereas an empty value is not and yields an empty word.
  if (quote != 0) return std::nullopt;
  return word;
}

Result<std::string> unit_text(const fs::path& program) {
  auto exec = unit_exec_path(program);
  if (!exec) return exec.error();
  auto log = unit_append_path(log_path());
  if (!log) return log.error();

  // Port and database are copied from the installing process into the unit. A later change of
  // these variables reaches the service only when the unit is written again.
  std::string port = env::get("BV_PORT").value_or(std::string(default_port));
  std::optional<std::string> db = env::get("BV_DB");
  if (db && db->empty()) db.reset();

  std::string t;
  t += "[Unit]\n";
  t += "Description=Busvane Collector\n";
  t += "StartLimitIntervalSec=0\n";  // keep restarting, however often it ends
  t += "\n";
  t += "[Service]\n";
  t += "Type=simple\n";
  t += "ExecStart=" + *exec + "\n";
  t += "Restart=always\n";
  t += "RestartSec=2\n";
  t += "LimitNOFILE=65536\n";  // room for many connections; the server caps them below this
  // The whole assignment is quoted, not just its value, because Environment= takes several
  // assignments separated by blanks. This variable is also the mark status_of looks for in its own
  // environment.
  t += "Environment=" + unit_quote(std::string(job_env) + "=" + std::string(job_label)) + "\n";
  t += "Environment=" + unit_quote("BV_PORT=" + port) + "\n";
  if (db) t += "Environment=" + unit_quote("BV_DB=" + *db) + "\n";
  t += "StandardOutput=append:" + *log + "\n";
  t += "StandardError=append:" + *log + "\n";
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=default.target\n";
  return t;
}

ServiceStatus status_of(const std::optional<std::string>& text) {
  ServiceStatus s;
  auto job = env::get(std::string(job_env).c_str());
  // Taken from this process's environment, not from the unit text, so it is filled in even when no
  // unit is installed.
  s.running_as_service = job && *job == job_label;
  if (!text) return s;
  s.installed = true;
  std::string_view rest = *text;
  bool in_service = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t eq = line.find('=');
    if (line.starts_with('[')) {
      // Each header switches the flag, so an ExecStart line under another section is ignored.
      in_service = line == "[Service]";
    } else if (in_service && eq != std::string_view::npos && trim(line.substr(0, eq)) == "ExecStart") {
      // The first ExecStart decides. If its value is malformed, program stays empty while
      // installed remains true.
      s.program = unit_first_word(line.substr(eq + 1));
      break;
    }
  }
  return s;
}

ServiceStatus status() { return status_of(read_text(unit_path())); }

nlohmann::json to_json(const ServiceStatus& s) {
  nlohmann::json j = nlohmann::json::object();
  j["installed"] = s.installed;
  j["program"] = s.program ? nlohmann::json(*s.program) : nlohmann::json(nullptr);
  j["running_as_service"] = s.running_as_service;
  j["supported"] = s.supported;
  j["translocated"] = s.translocated;
  return j;
}

// ---- Installing ---------------------------------------------------------------------------------

Status install_exe(const fs::path& program, Ending ending) {
  // Composed before anything is touched, so a path that cannot be written into a unit leaves the
  // system as it was.
  auto text = unit_text(program);
  if (!text) return text.error();
  // The unit only names the log file; its folder is created here, before the service is first
  // started.
  if (auto st = make_dirs(log_path().parent_path()); !st) return st;
  if (auto st = make_dirs(unit_path().parent_path()); !st) return st;
  if (auto st = write_file(unit_path(), *text); !st) return st;
  if (dry_run()) return {};
  // The manager has to reread its units before the later steps, or a restart would use the
  // previous text.
  if (auto st = systemctl_ok({"daemon-reload"}); !st) return st;
  if (auto st = systemctl_ok({"enable", unit_name()}); !st) return st;
  // With Ending::later the unit is written and enabled but not restarted; the caller still owes
  // finish(true).
  return ending == Ending::now ? finish(true) : Status{};
}

Status install(Ending ending) {
  fs::path exe = current_exe();
  if (exe.empty()) return Error("Pfad des laufenden Programms nicht gefunden");
  return install_exe(exe, ending);
}

Status uninstall(Ending ending) {
  const fs::path unit = unit_path();
  std::error_code ec;
  if (dry_run()) {
    fs::remove(unit, ec);
    return {};
  }
  // symlink_status also finds a dangling link. With no unit file these steps are skipped, but a
  // service that is still running is stopped all the same.
  if (fs::exists(fs::symlink_status(unit, ec))) {
    // Disabling comes before the removal because systemctl needs the unit file to find out which
    // links to take away.
    if (auto st = systemctl_ok({"disable", unit_name()}); !st) return st;
    // remove also returns false when the file is already gone; only a set error code is a failure.
    if (!fs::remove(unit, ec) && ec) return fs_error(ec, "Löschen von " + unit.string() + " fehlgeschlagen");
    if (auto st = systemctl_ok({"daemon-reload"}); !st) return st;
  }
  return ending == Ending::now ? finish(false) : Status{};
}

Status finish(bool restart) {
  if (dry_run()) return {};
  if (restart) return systemctl_ok({"--no-block", "restart", unit_name()});
  auto stop = systemctl({"--no-block", "stop", unit_name()});
  if (!stop.result) return stop.result.error();
  return {};
}

fs::path standalone_source(const fs::path& running_exe) {
  // Covers a start from another program in the same folder: /opt/x/other with /opt/x/bv-collector
  // beside it selects the latter. Without such a regular file the running program itself is
  // copied.
  if (running_exe.filename() != exe_name) {
    fs::path sibling = running_exe.parent_path() / exe_name;
    std::error_code ec;
    if (fs::is_regular_file(sibling, ec)) return sibling;
  }
  return running_exe;
}

Status install_standalone(const fs::path& running_exe, Ending ending) {
  if (running_exe.empty()) return Error("Pfad des laufenden Programms nicht gefunden");
  // Made absolute because source.txt is read later by a process with a possibly different working
  // directory.
  const fs::path source = fs::absolute(standalone_source(running_exe));
  const fs::path target = standalone_exe();
  // When run from the copy, source and target are one file. Going on would make source.txt name
  // the copy itself and lose the place newer versions are adopted from.
  if (!same_file(source, target)) {
    if (auto st = make_dirs(standalone_dir()); !st) return st;
    if (auto st = replace_file(source, target); !st) return st;
    // Written only after the copy succeeded, so a failed replacement keeps the earlier note.
    if (auto st = write_file(source_file(), source.string()); !st) return st;
  }
  return install_exe(target, ending);
}

Status install_standalone(Ending ending) { return install_standalone(current_exe(), ending); }

Status uninstall_standalone(Ending ending) {
  // If this fails the folder stays, since the unit may still name the executable in it.
  if (auto st = uninstall(ending); !st) return st;
  std::error_code ec;
  // Linux lets a running executable be deleted, so a process started from the copy can go on until
  // finish ends it.
  fs::remove_all(standalone_dir(), ec);
  return {};
}

// The ".new" file lies beside the target because rename works only within one file system, and
// because Linux refuses to write into an executable that is running.
Status replace_file(const fs::path& source, const fs::path& target) {
  fs::path fresh = target, old = target;
  fresh += ".new";
  old += ".old";
  std::error_code ec;
  fs::copy_file(source, fresh, fs::copy_options::overwrite_existing, ec);
  if (ec) return fs_error(ec, "Kopieren nach " + fresh.string() + " fehlgeschlagen");
  // copy_file carries over the source's mode, and the file downloaded by the self-update is 0600,
  // which could not be executed.
  fs::permissions(fresh, fs::perms(0755), ec);
  if (ec) return fs_error(ec, "Rechte für " + fresh.string() + " nicht gesetzt");
  // Flushed before the rename; otherwise a crash could leave the target's name on incomplete
  // content.
  if (auto st = fsync_path(fresh); !st) return st;
  if (fs::exists(fs::symlink_status(target, ec))) {
    // link fails when its new name exists, so the ".old" of the previous replacement has to go
    // first.
    fs::remove(old, ec);
    // Keep the previous version as ".old" without ever leaving the target missing; where the file
    // system has no hard links, move it aside instead.
    if (::link(target.c_str(), old.c_str()) != 0 && ::rename(target.c_str(), old.c_str()) != 0)
      return sys_error(errno, "Umbenennen von " + target.string() + " fehlgeschlagen");
  }
  // After a successful link, target and ".old" are two names of the same file. The rename moves
  // only the target's name to the new file, leaving the previous program under ".old", where
  // selfupdate::install fetches it if the restart fails.
  if (::rename(fresh.c_str(), target.c_str()) != 0)
    return sys_error(errno, "Umbenennen von " + fresh.string() + " fehlgeschlagen");
  return {};
}

// ---- Start-up adoption --------------------------------------------------------------------------

Adoption adopt_source(std::string_view current_version, const fs::path& running_exe) {
  if (!is_standalone(running_exe)) return {};
  auto text = read_text(source_file());
  if (!text) return {};
  const fs::path source = fs::absolute(std::string(trim(*text)));
  std::error_code ec;
  if (trim(*text).empty() || !fs::is_regular_file(source, ec)) return {};
  auto run = platform::run({source.string(), "--version"}, version_time_limit);
  if (!run || !run->success()) return {};
  std::string version(trim(utf8_lossy(run->out)));
  // An equal version must not count: after a replacement the restarted program compares itself
  // with the same source, and would otherwise replace and restart without end.
  if (compare_ver(version, current_version) != std::strong_ordering::greater) return {};
  if (auto st = replace_file(source, standalone_exe()); !st) {
    std::fprintf(stderr, "Aktualisierung aus %s fehlgeschlagen: %s\n", source.c_str(), st.error().chain().c_str());
    return {Adoption::Kind::failed, version};
  }
  std::fprintf(stderr, "Aktualisiert auf %s – Neustart\n", version.c_str());
  return {Adoption::Kind::replaced, version};
}

// Only a completed replacement leads to a restart. With nothing newer, or after a failed copy, the
// function returns and start-up continues with the current program.
void self_update(std::string_view current_version) {
  if (adopt_source(current_version, current_exe()).kind == Adoption::Kind::replaced)
    (void)restart_self(standalone_exe());  // on failure it has said so; the current program goes on
}

}  // namespace service
