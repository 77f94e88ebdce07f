// window.bvDesktop.invoke(name): the two commands the page may call, answered with a promise.
#include "shell/shell.hpp"

namespace shell {
namespace {

// Injected at document start, ahead of the page's own scripts. defineProperty without further
// flags makes the property read-only, and freeze does the same for invoke. String(name) ensures
// that on_message receives a text.
constexpr const char* kScript =
    "(function(){\n"
    "  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bvDesktop;\n"
    "  if (!h || window.bvDesktop) return;\n"
    "  Object.defineProperty(window, 'bvDesktop', {value: Object.freeze({\n"
    "    invoke: function (name) { return h.postMessage(String(name)); }\n"
    "  })});\n"
    "})();\n";

// Pages that may call the commands: the collector's page on loopback and the built-in pages.
bool allowed(const char* uri) {
  // A view without an address gives null, which is refused. The colon is part of the loopback
  // prefix, so an address without a port does not match.
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with("http://127.0.0.1:") || u.starts_with("busvane:");
}

// Each path replies exactly once, as the page's promise would otherwise stay pending. The address
// is tested per message because the view can move to another page after the handler was connected.
// TRUE marks the message as handled.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer view) {
  JSCContext* ctx = jsc_value_get_context(value);
  if (!allowed(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view)))) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  // Anything but a string becomes an empty command and ends as unknown; g_free accepts the null
  // pointer.
  char* name = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string cmd = name ? name : "";
  g_free(name);
  if (cmd == "check_updates") {
    // Only starts a thread, so the page gets its null before the check is done; the result appears
    // in update_info.
    check_updates_now();
    JSCValue* null = jsc_value_new_null(ctx);
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
  } else if (cmd == "update_info") {
    const std::string json = desktop::update_info().dump();
    JSCValue* v = jsc_value_new_from_json(ctx, json.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(reply, "unknown command");
  }
  return TRUE;
}

}  // namespace

void add_bridge(WebKitUserContentManager* ucm, WebKitWebView* view) {
  const char* allow[] = {"http://127.0.0.1/*", "busvane://*/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // The null world is the default one, where kScript runs too. The name must match both the script
  // and the signal detail below.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bvDesktop", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::bvDesktop", G_CALLBACK(on_message), view);
}

}  // namespace shell
