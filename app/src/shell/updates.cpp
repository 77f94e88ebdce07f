// The update checks as the shell runs them: dialogs on the main thread, checks on threads of their
// own, the timer, and the restart into the new program.
#include <future>
#include <thread>

#include "base/text.hpp"
#include "desktop/applog.hpp"
#include "desktop/updater.hpp"
#include "platform/exec.hpp"
#include "shell/shell.hpp"

namespace shell {
namespace {

// Lives on the stack of ask and is passed to the main thread by pointer; it stays valid until
// answer is set.
struct Question {
  std::string title, message, ok;
  std::optional<std::string> cancel;
  std::promise<bool> answer;
};

std::string json_text(std::string_view s) {
  std::string out;
  text::json_quote(text::utf8_lossy(s), out);
  return out;
}

void on_response(GtkDialog* d, gint response, gpointer data) {
  auto* q = static_cast<Question*>(data);
  // This wakes ask, whose stack holds q, so q must not be touched afterwards. Closing the dialog
  // gives another response than OK and counts as false.
  q->answer.set_value(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(d));
}

gboolean show_question(gpointer data) {
  auto* q = static_cast<Question*>(data);
  // The texts go through "%s" so that a percent sign in them is not read as a format.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                        q->title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", q->message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), q->title.c_str());
  if (q->cancel) gtk_dialog_add_button(GTK_DIALOG(d), q->cancel->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(d), q->ok.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  // No response can arrive before this function returns to the main loop, so q is still valid for
  // the trace below.
  g_signal_connect(d, "response", G_CALLBACK(on_response), q);
  gtk_widget_show_all(d);
  std::string buttons = "[";
  if (q->cancel) buttons += json_text(*q->cancel) + ",";
  buttons += json_text(q->ok) + "]";
  trace("dialog", "\"title\":" + json_text(q->title) + ",\"message\":" + json_text(q->message) + ",\"buttons\":" + buttons);
  return G_SOURCE_REMOVE;
}

// The link follows the running file through a rename: after a swap it would lead into the ".old"
// folder.
std::filesystem::path app_dir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

}  // namespace

bool ask(const std::string& title, const std::string& message, const std::string& ok,
         const std::optional<std::string>& cancel) {
  Question q{title, message, ok, cancel, {}};
  auto answer = q.answer.get_future();
  // Runs show_question on the main loop while this thread waits. Called on the main thread, get
  // would block the very loop that has to deliver the response.
  g_main_context_invoke(nullptr, show_question, &q);
  return answer.get();
}

const desktop::UpdateHooks& update_hooks() {
  static const desktop::UpdateHooks hooks = [] {
    // Taken once, before an installation moves the running folder aside.
    const std::filesystem::path dir = app_dir();
    desktop::UpdateHooks h;
    h.port = [] { return port(); };
    h.ask = ask;
    h.install = [dir](const updater::Offer& offer) { return updater::install(offer, dir); };
    h.restart = [dir] {
      // Must come first, because a successful restart never returns here.
      stop_own_collector();
      (void)platform::restart_self(dir / "busvane");
    };
    return h;
  }();
  return hooks;
}

void check_updates_now() {
  // The menu and the page call this on the main thread, which must stay free to show the dialogs.
  // If a check is already running, check_update returns at once.
  std::thread([] { desktop::check_update(update_hooks(), true); }).detach();
}

void start_update_timer(const desktop::UpdateTimings& t) {
  (void)update_hooks();  // fixes the program folder now
  // t is copied because the caller's timings may be gone before the thread ends. With the defaults
  // the first check comes after 20 seconds and the next 12 hours after it ended; a check that was
  // turned away also waits the full period.
  std::thread([t] {
    std::this_thread::sleep_for(t.first);
    for (;;) {
      desktop::check_update(update_hooks(), false);
      std::this_thread::sleep_for(t.period);
    }
  }).detach();
}

}  // namespace shell
