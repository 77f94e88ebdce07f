/*
 * Takes an update check from the manifest query through the user's consent to installing and
 * restarting. check_update is the gate: it claims the flag, lets run_update_check work through the
 * hooks, releases the flag and handles an error text. The flag is atomic and the last result lies
 * behind a mutex, so update_info can report from one thread while a check runs on another.
 */
#include "desktop/update_flow.hpp"

#include <atomic>
#include <mutex>

#include "base/env.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "desktop/applog.hpp"
#include "desktop/texts.hpp"

namespace desktop {
namespace {

std::atomic<bool> g_checking{false};
std::mutex g_last_mutex;
std::pair<int64_t, std::string> g_last{0, ""};

}  // namespace

// exchange returns the previous value, so of several threads calling at once just one gets true.
// That caller must call end_check, or later checks are turned away.
bool begin_check() { return !g_checking.exchange(true); }
void end_check() { g_checking = false; }
bool checking() { return g_checking; }

void set_last(const std::string& result) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(g_last_mutex);
  // A clock set before 1970 gives a negative count, which is stored as 0 like the state before the
  // first check.
  g_last = {ms < 0 ? 0 : ms, result};
}

std::pair<int64_t, std::string> last_check() {
  std::lock_guard lock(g_last_mutex);
  return g_last;
}

nlohmann::ordered_json update_info() {
  auto [at, result] = last_check();
  nlohmann::ordered_json j;
  j["checking"] = checking();
  j["lastCheck"] = at;
  j["result"] = result;
  j["store"] = false;
  j["version"] = version::kVersion;
  return j;
}

std::string available_message(const updater::Offer& offer, const std::string& lang) {
  std::optional<std::string> notes;
  if (auto i18n = offer.manifest.find("notes_i18n"); i18n != offer.manifest.end() && i18n->is_object()) {
    if (auto n = i18n->find(lang); n != i18n->end() && n->is_string()) notes = n->get<std::string>();
  }
  // The plain notes step in only when there is no text for this language. A translation that is
  // present but blank still wins, and the block is then left out.
  if (!notes) notes = offer.notes;
  std::string block;
  if (notes) {
    std::string_view trimmed = text::trim(*notes);
    if (!trimmed.empty()) block = "\n\n" + t(lang, "new") + "\n" + std::string(trimmed);
  }
  return fill(fill(t(lang, "available"), "{0}", offer.version), "{1}", offer.current) + block + "\n\n" +
         t(lang, "restart");
}

std::optional<std::string> run_update_check(const UpdateHooks& h, bool manual) {
  const std::string lang = app_lang(h.port ? h.port() : 0);
  auto found = h.check();
  if (!found) return found.error().chain();
  // Two levels: the outer result says whether the check worked, the inner optional whether there
  // is an offer.
  if (!*found) {
    log("Update-Prüfung: aktuell");
    set_last("current");
    if (manual) h.ask("Update", fill(t(lang, "current"), "{0}", version::kVersion), "OK", std::nullopt);
    return std::nullopt;
  }
  const updater::Offer& offer = **found;
  log("Update verfügbar: " + offer.version + " (installiert " + offer.current + ")");
  set_last("available:" + offer.version);
  const std::string message = available_message(offer, lang);
  // Only the presence of the variable counts, not its value; with it, installation starts without
  // a question.
  if (!env::get("BV_UPDATE_YES")) {
    if (!h.ask(t(lang, "title"), message, t(lang, "install"), t(lang, "later"))) {
      log("Update: auf später verschoben");
      return std::nullopt;
    }
  }
  log("Update: lade " + offer.version + " …");
  if (auto st = h.install(offer); !st) return "Installation fehlgeschlagen: " + st.error().chain();
  log("Update installiert – Neustart");
  h.restart();
  return "Neustart fehlgeschlagen";
}

void check_update(const UpdateHooks& h, bool manual) {
  if (!begin_check()) return;
  auto failed = run_update_check(h, manual);
  end_check();
  if (!failed) return;
  set_last("error:" + *failed);
  log("Update-Prüfung: " + *failed);
  if (manual) {
    const std::string lang = app_lang(h.port ? h.port() : 0);
    h.ask("Update", fill(t(lang, "failed"), "{0}", *failed), "OK", std::nullopt);
  }
}

}  // namespace desktop
