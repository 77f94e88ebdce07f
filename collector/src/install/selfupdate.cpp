/*
 * Keeps one update state for the process behind a mutex, and runs checks and installations on
 * detached threads that report into it. An installation starts on request through update_now or in
 * a set hour from the loop in hourly; both first claim the busy flag under the lock, so one gives
 * way to the other. The slow work runs outside the lock, and readers get a copy of the state. Once
 * a thread is running, its failures appear as text in the state's error field.
 */
#include "install/selfupdate.hpp"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <thread>

#include "base/version.hpp"
#include "install/service.hpp"
#include "store/store.hpp"

namespace selfupdate {
namespace {

std::mutex g_mutex;
std::optional<State> g_state;
std::atomic<bool> g_started{false};  // the first check has been started

// The caller must hold g_mutex, also for as long as it uses the returned reference. The first call
// fills in the version and whether this installation can update itself.
State& state_locked() {
  if (!g_state) {
    State s;
    s.current = version::kVersion;
    s.supported = service::is_standalone();
    g_state = std::move(s);
  }
  return *g_state;
}

// strftime returns 0 when the result does not fit the buffer, which gives an empty string.
std::string local_text(const std::tm& t, const char* format) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &t);
  return std::string(buf, n);
}

std::string check_failed(const Error& e) { return "Prüfen fehlgeschlagen: " + e.chain(); }

// An absent value becomes JSON null, so the key is still present in the output.
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

nlohmann::json to_json(const State& s) {
  nlohmann::json j;
  j["available"] = opt(s.available);
  j["busy"] = s.busy;
  j["checked"] = opt(s.checked);
  j["current"] = s.current;
  j["error"] = opt(s.error);
  j["supported"] = s.supported;
  return j;
}

State state() {
  std::lock_guard lock(g_mutex);
  return state_locked();
}

// change runs with the lock held and must not call state or set, since the mutex is not recursive
// and the thread would block itself.
void set(const std::function<void(State&)>& change) {
  std::lock_guard lock(g_mutex);
  change(state_locked());
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Error("Ungültiges Manifest: kein JSON-Objekt");
  auto v = j.find("version");
  if (v == j.end() || !v->is_string()) return Error("Ungültiges Manifest: version fehlt");
  auto p = j.find("platforms");
  if (p == j.end() || !p->is_object()) return Error("Ungültiges Manifest: platforms fehlt");
  Manifest m;
  m.version = v->get<std::string>();
  // A manifest without this platform is valid and leaves entry empty; an entry that is present but
  // malformed is an error.
  if (auto e = p->find(kPlatform); e != p->end()) {
    auto url = e->is_object() ? e->find("url") : e->end();
    auto sig = e->is_object() ? e->find("signature") : e->end();
    if (!e->is_object() || url == e->end() || !url->is_string() || sig == e->end() || !sig->is_string())
      return Error("Ungültiges Manifest: url oder signature fehlt");
    m.entry = Entry{url->get<std::string>(), sig->get<std::string>()};
  }
  return m;
}

// Success only means that the work has started. Testing and setting busy under one lock keeps two
// callers from both starting.
Status update_now() {
  {
    std::lock_guard lock(g_mutex);
    State& s = state_locked();
    if (!s.supported)
      return Error("Dieser Collector aktualisiert sich nicht selbst (App, Docker oder Home Assistant aktualisieren ihn).");
    if (s.busy) return Error("Aktualisierung läuft bereits");
    s.busy = true;
    s.error.reset();
  }
  std::thread([] {
    auto found = check();
    if (!found) {
      set([&](State& s) {
        s.busy = false;
        s.error = found.error().chain();
      });
      return;
    }
    if (!*found) {
      set([](State& s) {
        s.busy = false;
        s.error.reset();
      });
      return;
    }
    // Whatever install returns is an Error, so its text goes into the state and busy is released
    // for another attempt.
    Error e = install(**found);
    set([&](State& s) {
      s.busy = false;
      s.error = e.chain();
    });
  }).detach();
  return {};
}

void ensure_checked() {
  State s = state();
  if (!s.supported || s.checked) return;
  // The flag is never reset, so this function starts at most one check per process, even if that
  // check fails.
  if (g_started.exchange(true)) return;
  std::thread([] {
    auto found = check();
    if (!found) set([&](State& st) { st.error = check_failed(found.error()); });
  }).detach();
}

Clock system_clock() {
  return Clock{[] {
                 std::time_t now = std::time(nullptr);
                 std::tm t{};
                 ::localtime_r(&now, &t);
                 return t;
               },
               [](std::chrono::seconds d) {
                 std::this_thread::sleep_for(d);
                 // Always true, so with this clock the loop in hourly runs on; a clock whose sleep
                 // returns false ends it.
                 return true;
               }};
}

void hourly(const Hourly& h) {
  std::optional<std::string> last_day;  // the day of this thread's last automatic installation
  if (!h.clock.sleep(h.timings.first)) return;
  for (;;) {
    // The time is taken before the check, so a slow check cannot push the run out of the
    // installation hour.
    const std::tm now = h.clock.local_now();
    auto found = h.check();
    if (!found) {
      set([&](State& s) { s.error = check_failed(found.error()); });
    } else if (*found && h.auto_on()) {
      const std::string today = local_text(now, "%Y-%m-%d");
      // With an install hour of 3 and checks at 03:05 and 03:35, the second is skipped because
      // last_day already holds today, even if the first installation failed.
      if (now.tm_hour == h.timings.install_hour && last_day != today) {
        // A requested installation under way goes first; the night tries again the next day.
        bool claimed = false;
        set([&](State& s) {
          if (!s.busy) s.busy = claimed = true;
        });
        if (claimed) {
          last_day = today;
          h.event("Automatische Aktualisierung auf " + (*found)->version + " (nachts)");
          Error e = h.install(**found);
          set([&](State& s) {
            s.busy = false;
            s.error = e.chain();
          });
        }
      }
    }
    if (!h.clock.sleep(h.timings.period)) return;
  }
}

// Only the two callbacks are set here; clock, timings, check and install keep the defaults of
// Hourly. The thread owns its copy, so nothing of the caller's needs to outlive it.
void spawn(std::function<bool()> auto_on, std::function<void(const std::string&)> event) {
  if (!service::is_standalone()) return;
  Hourly h;
  h.auto_on = std::move(auto_on);
  h.event = std::move(event);
  std::thread([h = std::move(h)] { hourly(h); }).detach();
}

// Only a stored "0" switches automatic updates off; a database that cannot be opened, a failed
// read or a missing value counts as on.
bool auto_enabled(const std::string& main_db) {
  auto db = store::open_readonly(main_db);
  if (!db) return true;
  auto v = store::get_meta_checked(*db, "upd_auto");
  return !(v.ok() && *v && **v == "0");
}

// Failures are only logged, so a caller carries on without its event being stored.
void write_event(const std::string& main_db, const std::string& text) {
  auto db = store::open(main_db);
  if (!db) return spdlog::warn("Ereignis nicht gespeichert: {}", db.error().chain());
  if (auto st = store::event(*db, "service", text); !st)
    spdlog::warn("Ereignis nicht gespeichert: {}", st.error().chain());
}

}  // namespace selfupdate
