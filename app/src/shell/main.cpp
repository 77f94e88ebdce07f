// busvane: the desktop program. Finds or starts the collector, shows its page in a window, hands
// over files opened with the program, and keeps itself up to date.
#include <glib-unix.h>

#include <cstdio>

#include "base/env.hpp"
#include "desktop/address.hpp"
#include "desktop/applog.hpp"
#include "desktop/discovery.hpp"
#include "desktop/handover.hpp"
#include "desktop/texts.hpp"
#include "shell/shell.hpp"

namespace {

using namespace shell;

// The application identifier; the collector's service is this name plus ".collector".
constexpr const char* kAppId = "de.busvane";

void on_check_updates(GSimpleAction*, GVariant*, gpointer) { check_updates_now(); }
void on_quit(GSimpleAction*, GVariant*, gpointer app) { g_application_quit(G_APPLICATION(app)); }

void build_menu(GtkApplication* app, const std::string& lang) {
  const GActionEntry actions[] = {
      {"check-updates", on_check_updates, nullptr, nullptr, nullptr, {}},
      {"quit", on_quit, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app), actions, G_N_ELEMENTS(actions), app);
  const char* quit_accels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(app, "app.quit", quit_accels);
  GMenu* bar = g_menu_new();
  GMenu* sub = g_menu_new();
  g_menu_append(sub, desktop::t(lang, "menu").c_str(), "app.check-updates");
  g_menu_append(sub, desktop::t(lang, "quit").c_str(), "app.quit");
  g_menu_append_submenu(bar, "Busvane", G_MENU_MODEL(sub));
  gtk_application_set_menubar(app, G_MENU_MODEL(bar));
  g_object_unref(sub);
  g_object_unref(bar);
}

// The start-up hook: the search for a collector, then the window and the update timer.
void on_startup(GtkApplication* app, gpointer) {
  trace("start", "");
  const std::string lang = desktop::system_lang();
  state().sys_lang = lang;
  // The window's web process starts now and gets ready while the search runs.
  state().window = make_window(app);
  Result<desktop::Found> found = Error("Collector program not found");
  if (auto program = desktop::collector_program()) found = desktop::discover(*program);
  std::string address;
  {
    std::lock_guard lock(state().m);
    state().sys_lang = lang;
    if (found) {
      state().port = found->port;
      state().child = found->child;
      address = desktop::page_address(found->port, lang);
    } else {
      desktop::log("Fehler: " + found.error().message);
      state().port = 8780;
      address = desktop::error_address(found.error().message);
    }
  }
  trace("found", "\"port\":" + std::to_string(port()));
  build_menu(app, lang);
  open_address(address);
  desktop::UpdateTimings timings;
  // Tests keep the periodic check out of their way.
  if (auto s = env::get("BV_APP_CHECK_DELAY_S"); s && !s->empty() && s->find_first_not_of("0123456789") == std::string::npos)
    timings.first = std::chrono::seconds(std::stoll(s->substr(0, 9)));
  start_update_timer(timings);
}

void on_activate(GtkApplication*, gpointer) { present(); }

void on_open(GtkApplication*, GFile** files, gint n, const gchar*, gpointer) {
  for (gint i = 0; i < n; ++i) {
    char* uri = g_file_get_uri(files[i]);
    char* host = nullptr;
    char* path = uri ? g_filename_from_uri(uri, &host, nullptr) : nullptr;
    if (path && (!host || std::string_view(host) == "localhost")) desktop::hand_over_file(port(), path);
    g_free(path);
    g_free(host);
    g_free(uri);
  }
  present();
}

gboolean on_signal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  GtkApplication* app = gtk_application_new(kAppId, G_APPLICATION_HANDLES_OPEN);
  if (!app) {
    std::fputs("Busvane konnte nicht gestartet werden\n", stderr);
    return 1;
  }
  g_signal_connect(app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(app, "open", G_CALLBACK(on_open), nullptr);
  // SIGTERM and SIGINT end the program as the menu's quit entry does.
  g_unix_signal_add(SIGTERM, on_signal, app);
  g_unix_signal_add(SIGINT, on_signal, app);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  stop_own_collector();
  g_object_unref(app);
  return status;
}
