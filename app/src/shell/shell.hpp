#pragma once
// The GTK side of the desktop program: one application, one window with the collector's page,
// the menu, the page's two commands and the update dialogs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/child.hpp"
#include "desktop/update_flow.hpp"

namespace shell {

// Shared state, set once by the start-up hook.
struct State {
  std::mutex m;
  uint16_t port = 0;                         // 0 until the search ended; 8780 when it failed
  std::shared_ptr<desktop::Child> child;     // the own collector, if any
  GtkWindow* window = nullptr;               // "main"
  std::string sys_lang = "en";
};
State& state();
uint16_t port();

// The window "main", not shown yet, with an empty page; closing it hides it.
GtkWindow* make_window(GtkApplication* app);
// Loads `address` into the window.
void open_address(const std::string& address);
// Shows the window and gives it the focus.
void present();

// The scheme of the built-in pages (busvane://app/error.html, busvane://app/index.html).
void register_pages(WebKitWebContext* context);

// The page's bridge: window.bvDesktop.invoke(name) in pages of http://127.0.0.1:* and busvane:.
void add_bridge(WebKitUserContentManager* ucm, WebKitWebView* view);

// A blocking message dialog, callable from any thread but the main one.
bool ask(const std::string& title, const std::string& message, const std::string& ok,
         const std::optional<std::string>& cancel);

// What the update checks need of the shell.
const desktop::UpdateHooks& update_hooks();
// A manual check in the background.
void check_updates_now();
// The timer: first check after `first`, then `period` after the end of each.
void start_update_timer(const desktop::UpdateTimings& t = {});

// Ends the own collector: POST /api/quit, SIGKILL after 3 s. An adopted collector keeps running.
void stop_own_collector();

// Test and benchmark aid: with BV_APP_TRACE naming a file, one JSON line per event the window
// shows (start, collector found, page load finished, dialog shown, window shown or hidden) is
// appended to it, with "ms" counted from the first event.
void trace(const std::string& event, const std::string& json_fields);

}  // namespace shell
