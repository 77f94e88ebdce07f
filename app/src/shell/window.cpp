// The window "main": a WebKit view of the collector's page or of the error page.
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "shell/shell.hpp"

namespace shell {
namespace {

WebKitWebView* g_view = nullptr;

std::string json_text(std::string_view s) {
  std::string out;
  text::json_quote(text::utf8_lossy(s), out);
  return out;
}

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
  // Closing hides: the program, the page and the own collector stay.
  gtk_widget_hide(w);
  return TRUE;
}

void on_visible(GObject* w, GParamSpec*, gpointer) {
  trace("window", std::string("\"visible\":") + (gtk_widget_get_visible(GTK_WIDGET(w)) ? "true" : "false"));
}

void on_load(WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && std::string_view(uri) == "about:blank") return;
  trace("load-finished", "\"uri\":" + json_text(uri ? uri : ""));
}

}  // namespace

GtkWindow* make_window(GtkApplication* app) {
  WebKitWebContext* context = webkit_web_context_get_default();
  register_pages(context);
  // The pages follow the user's language (the error page reads navigator.language).
  const std::string lang = state().sys_lang;
  const char* langs[] = {lang.c_str(), nullptr};
  webkit_web_context_set_preferred_languages(context, langs);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", ucm, nullptr));
  add_bridge(ucm, WEBKIT_WEB_VIEW(view));
  g_object_unref(ucm);

  GtkWidget* win = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(win), "Busvane");
  gtk_window_set_default_size(GTK_WINDOW(win), 1440, 920);
  GdkGeometry min{};
  min.min_width = 960;
  min.min_height = 640;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(win, "main");
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(win, "notify::visible", G_CALLBACK(on_visible), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_view = WEBKIT_WEB_VIEW(view);
  // Starts the web process before the address is known.
  webkit_web_view_load_uri(g_view, "about:blank");
  gtk_widget_show(view);
  return GTK_WINDOW(win);
}

void open_address(const std::string& address) { webkit_web_view_load_uri(g_view, address.c_str()); }

void present() {
  GtkWindow* w = state().window;
  if (!w) return;
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_present(w);
}

}  // namespace shell
