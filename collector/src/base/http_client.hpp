#pragma once
// The blocking HTTP client (libcurl): one fresh handle per call, no redirects, http and https only,
// a cap on the body of every call, time limits, and HTTPS checked against Debian's CA bundle.
// Calls block: run them on the blocking pool or on a thread of their own, never on an io thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace httpc {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;                     // http:// or https:// only
  Headers headers;                     // sent as given ("Cookie", "Content-Type", ...)
  std::optional<std::string> body;     // sent as is; none: no body
};

struct Options {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{30000};          // the whole call, body included
  uint64_t max_body = 64ull * 1024 * 1024;           // a longer answer fails with too_large
  std::string ca_file = "/etc/ssl/certs/ca-certificates.crt";
  // Called as the body arrives: bytes so far and the announced length (-1: unknown).
  // Returning false ends the call with `aborted`.
  std::function<bool(uint64_t got, int64_t total)> progress;
};

struct Response {
  int status = 0;
  Headers headers;                     // of the final answer; names in lower case
  std::string body;                    // empty when the body went to a sink
  // First value of the header (name in lower case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

enum class Kind {
  unreachable,  // no answer: name not resolved, connection refused or broken, time-out
  too_large,    // the body passed Options::max_body
  aborted,      // the progress callback or the sink asked to stop
  refused,      // the address is no http/https URL
  other,        // any other transport failure (TLS, protocol, ...)
};

// Failure of one call: its kind and the client's own text ("Couldn't connect to server: ...").
struct Error {
  Kind kind = Kind::other;
  std::string text;
  ::Error error() const { return ::Error(text); }
};

// A response or the failure of the call.
class Outcome {
 public:
  Outcome(Response r) : v_(std::move(r)) {}
  Outcome(Error e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  Response& value() { return std::get<0>(v_); }
  const Response& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<Response, Error> v_;
};

// Receives the body piece by piece; returning false ends the call with `aborted`.
using Sink = std::function<bool(std::string_view piece)>;

// One request; the body is kept in Response::body.
Outcome send(const Request& req, const Options& opt = {});
// One request; the body goes to the sink (Response::body stays empty). A body of an answer with
// any status goes to the sink; check the status before keeping what it wrote.
Outcome send(const Request& req, const Options& opt, const Sink& sink);

// Short forms.
Outcome get(std::string url, Headers headers = {}, const Options& opt = {});
Outcome post_json(std::string url, std::string json, Headers headers = {}, const Options& opt = {});

}  // namespace httpc
