/*
 * Runs one blocking HTTP call through libcurl and turns the result into a Response or an Error
 * with a kind. Both send forms, and get and post_json through them, end in perform, which sets up
 * a fresh handle, builds the header list and starts the transfer. While it runs, curl calls
 * on_header and on_body, which share one Call on perform's stack; it gathers the headers and the
 * body and records why a callback stopped the transfer.
 */
#include "base/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace httpc {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool allowed_scheme(std::string_view url) {
  auto l = lower(url.substr(0, 8));
  return l.starts_with("http://") || l.starts_with("https://");
}

void global_init() {
  static std::once_flag once;
  // Must have run before the first handle is made; call_once lets concurrent first calls wait for
  // it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one call share.
struct Call {
  const Options* opt = nullptr;
  const Sink* sink = nullptr;
  CURL* h = nullptr;
  std::string body;
  Headers headers;
  uint64_t got = 0;
  bool too_large = false;
  bool aborted = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Call*>(user);
  size_t len = size * n;
  // Tested before the piece is counted or passed on, so a sink gets no more than max_body bytes:
  // with a cap of 10 and 8 received, a piece of 2 passes and a piece of 3 is refused whole.
  if (c->got + len > c->opt->max_body) {
    c->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  c->got += len;
  std::string_view piece(data, len);
  if (c->sink) {
    if (!(*c->sink)(piece)) {
      c->aborted = true;
      return 0;
    }
  } else {
    c->body.append(piece);
  }
  if (c->opt->progress) {
    // Stays -1 when the answer announced no length.
    curl_off_t total = -1;
    curl_easy_getinfo(c->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    if (!c->opt->progress(c->got, static_cast<int64_t>(total))) {
      c->aborted = true;
      return 0;
    }
  }
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Call*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    c->headers.clear();  // a new answer (after 100 Continue): only the final one counts
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Names are folded here so that Response::header can compare exactly; repeated headers stay
    // separate entries in order of arrival.
    c->headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  }
  return len;
}

Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return Kind::unreachable;
    case CURLE_FILESIZE_EXCEEDED:
      return Kind::too_large;
    case CURLE_ABORTED_BY_CALLBACK:
      return Kind::aborted;
    default:
      return Kind::other;
  }
}

struct HandleFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Outcome perform(const Request& req, const Options& opt, const Sink* sink) {
  if (!allowed_scheme(req.url)) return Error{Kind::refused, "Nur http:// und https:// werden unterstützt: " + req.url};
  global_init();
  std::unique_ptr<CURL, HandleFree> h(curl_easy_init());
  if (!h) return Error{Kind::other, "curl_easy_init failed"};
  CURL* e = h.get();
  Call call;
  call.opt = &opt;
  call.sink = sink;
  call.h = e;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time limits, which would be unsafe with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // no proxy from the environment
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.timeout.count()));
  // Stops an answer whose announced length is over the cap before its body is read; on_body covers
  // answers that announce none.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opt.max_body));
  curl_easy_setopt(e, CURLOPT_CAINFO, opt.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &call);

  std::unique_ptr<curl_slist, ListFree> list;
  // The append returns the head of the list, so ownership is released for the call and taken back
  // with its result.
  auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
  bool has_type = false;
  for (const auto& [name, value] : req.headers) {
    // curl reads "Name:" as an order to drop that header; "Name;" sends it with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
    if (lower(name) == "content-type") has_type = true;
  }
  add("Expect:");  // no 100-continue round trip for larger bodies
  if (!has_type) add("Content-Type:");  // nor curl's form type for a body
  // curl keeps only the pointer, so the list has to live until the transfer is over.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  // Tested first, so a body given with HEAD is not sent.
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.body || req.method == "POST") {
    const std::string& b = req.body ? *req.body : std::string();
    // The size has to be set before the copy: curl then copies exactly that many bytes instead of
    // stopping at the first NUL.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, b.c_str());
    // Setting post fields turns the request into a POST; this changes only the verb, so a PUT with
    // a body goes out as PUT.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // A stop from on_body arrives as a write error, which kind_of would map to other, so the flags
    // are asked first.
    if (call.too_large) return Error{Kind::too_large, "Antwort größer als " + std::to_string(opt.max_body) + " Bytes"};
    if (call.aborted) return Error{Kind::aborted, "abgebrochen"};
    Kind k = kind_of(rc);
    // Gives the cap found by curl itself the same wording as the one found by on_body.
    if (k == Kind::too_large) text = "Antwort größer als " + std::to_string(opt.max_body) + " Bytes";
    return Error{k, std::move(text)};
  }
  // Any HTTP status counts as success here: a 404 or 500 comes back as a Response, and callers
  // must look at status.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  Response r;
  r.status = static_cast<int>(status);
  r.headers = std::move(call.headers);
  r.body = std::move(call.body);
  return r;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  auto l = lower(name);
  for (const auto& [k, v] : headers)
    if (k == l) return v;
  return std::nullopt;
}

Outcome send(const Request& req, const Options& opt) { return perform(req, opt, nullptr); }

Outcome send(const Request& req, const Options& opt, const Sink& sink) { return perform(req, opt, &sink); }

Outcome get(std::string url, Headers headers, const Options& opt) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return send(r, opt);
}

// Content-Type is added behind the caller's headers, so those should not carry one of their own.
Outcome post_json(std::string url, std::string json, Headers headers, const Options& opt) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(json);
  return send(r, opt);
}

}  // namespace httpc
