// The built-in pages, served under busvane://app/ from data compiled into the program.
#include <string>

#include "base/embed.hpp"
#include "desktop/applog.hpp"
#include "shell/shell.hpp"

namespace shell {
namespace {

BV_EMBED_AT(BV_APP_PAGES, error_html, "error.html")
BV_EMBED_AT(BV_APP_PAGES, index_html, "index.html")

std::string html_escape(std::string_view s) {
  // Goes once over the input, so the ampersands it adds are not escaped again: "a<b" becomes
  // "a&lt;b". Single quotes stay as they are, so the result fits text and double-quoted
  // attributes, not single-quoted ones.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The log path as the user reads it: the home folder shortened to "~".
std::string shown_log_path() {
  std::string p = desktop::log_path().string();
  const char* home = g_get_home_dir();
  // The slash is part of the comparison: with the home /home/u, /home/u/x.log becomes ~/x.log,
  // while /home/u2/x.log stays whole.
  if (home && *home && p.starts_with(std::string(home) + "/")) p = "~" + p.substr(std::string(home).size());
  return p;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  std::string body;
  if (path == "/error.html") {
    body = std::string(error_html());
    const std::string mark = "@LOG_PATH@";
    // Folder names may contain characters with a meaning in HTML, hence the escaping. Only the
    // first mark is replaced.
    if (auto at = body.find(mark); at != std::string::npos) body.replace(at, mark.size(), html_escape(shown_log_path()));
  } else if (path == "/index.html" || path == "/") {
    body = std::string(index_html());
  } else {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  gsize n = body.size();
  // WebKit reads the stream after this function has returned and body is gone, so the stream gets
  // its own copy and releases it with g_free.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), n), static_cast<gssize>(n), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(n), "text/html");
  g_object_unref(stream);
}

}  // namespace

void register_pages(WebKitWebContext* context) {
  // A scheme may be registered only once per context. The flag turns later calls into no-ops, even
  // for another context, and has no lock, so calls belong on one thread.
  static bool done = false;
  if (done) return;
  done = true;
  webkit_web_context_register_uri_scheme(context, "busvane", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "busvane");
}

}  // namespace shell
