/*
 * Serves a small local page whose buttons install, update or remove the standalone recorder
 * service. `run` fills one `St`, builds the route table from it, opens the browser with the token
 * behind `#`, and then waits. Copies of `St` in the handlers and the watchdog share the mutex and
 * the last-call time through pointers, so a token check in any request postpones the idle exit.
 * Handlers that touch the service or the port go through `off_io` to the blocking pool, which
 * sends the reply when the work is done. The process ends through `end_process`, from the quit
 * route or the watchdog.
 */
#include "install/setup_gui.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/embed.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "http/json_out.hpp"
#include "http/reader.hpp"
#include "http/rt.hpp"
#include "install/service.hpp"
#include "install/standalone.hpp"
#include "platform/exec.hpp"
#include "platform/lan.hpp"
#include "platform/loopback.hpp"
#include "platform/platform.hpp"

namespace setup_gui {
namespace {

BV_EMBED(page_template, "setup/index.html")
BV_EMBED(icon_png, "icons/icon-180.png")

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

// An absent password passes the check; the setup route then hands on an empty string, which
// `settle_password` treats like no password at all.
const http::Field kSetupReq[] = {{"password", http::Kind::String, /*required=*/false}};

// `_exit` skips static destructors and exit handlers, so other threads still running cannot trip
// over destroyed objects. It also skips the stdio flush, hence the two calls by hand.
[[noreturn]] void end_process() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

// Runs `work` on the blocking pool and answers what it makes of the outcome; a task that throws
// answers with the exception's text.
void off_io(http::Reply reply, std::function<nlohmann::json()> work,
            std::function<nlohmann::json(std::string)> failed) {
  // The reply moves into the task, so it is sent from the pool once `work` has returned or thrown.
  // The HTTP status is 200 in both cases; the caller sees a failure only in the JSON body.
  rt::blocking([reply = std::move(reply), work = std::move(work), failed = std::move(failed)] {
    nlohmann::json out;
    try {
      out = work();
    } catch (const std::exception& e) {
      out = failed(e.what());
    } catch (...) {
      out = failed("unbekannter Fehler");
    }
    reply(http::json(200, out));
  });
}

nlohmann::json failure(std::string text) { return {{"error", std::move(text)}, {"ok", false}}; }

// One installation step and, on success, the state document (after waiting for the recorder).
void act(http::Reply reply, const Timings& t, std::function<Status()> step, bool wait) {
  off_io(
      std::move(reply),
      [t, step = std::move(step), wait]() -> nlohmann::json {
        Status st = step();
        if (!st) return failure(st.error().message);
        // The result is dropped on purpose: a recorder that did not come up in time still gives
        // `ok: true`, and the `running` field of the state tells the page.
        if (wait) (void)wait_running(t);
        return {{"ok", true}, {"state", state_json(t)}};
      },
      failure);
}

// Guarded API route: the token test runs first, the handler only for the right token.
http::Handler guarded(const St& st, std::function<void(http::Request&&, http::Reply)> h) {
  // The lambda holds its own `St` copy, so it outlives the caller's object, while `ok` still
  // writes the shared last-call time.
  return [st, h = std::move(h)](http::Request&& req, http::Reply reply) {
    if (!st.ok(req)) return reply(denied());
    h(std::move(req), std::move(reply));
  };
}

void watch_idle(St st) {
  // A one-shot timer that arms itself again after each look. The exit can therefore come up to one
  // watchdog period after the limit: with the defaults, between 30 and 30.5 minutes of silence.
  rt::after(st.timings.watchdog, [st] {
    if (st.idle_over(clock::now())) end_process();
    watch_idle(st);
  });
}

std::optional<int64_t> env_ms(const char* name) {
  auto v = env::get_nonempty(name);
  if (!v) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole text must be one positive number: "500" gives 500, while "500ms", "0", "-5" and a
  // value too big for 64 bits give nothing, and the defaults stay.
  if (ec != std::errc() || end != v->data() + v->size() || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

Timings timings_from_env() {
  Timings t;
  if (auto n = env_ms("BV_SETUP_IDLE_MS")) {
    t.idle = ms(*n);
    // A tenth of the limit, but at least 10 ms and at most the default period: 5000 gives a look
    // every 500 ms, 50 gives 10 ms rather than 5.
    t.watchdog = std::min(t.watchdog, std::max(ms(10), ms(*n / 10)));
  }
  return t;
}

bool St::ok(const http::Request& req) const {
  {
    // The time is noted before the token is looked at, under the lock because handlers and the
    // watchdog may run on different threads.
    std::lock_guard lock(*m);
    *last_call = clock::now();
  }
  auto v = req.header("x-bv-token");
  if (!v) return false;
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  // Equal lengths are required before the loop, which indexes both strings by the token's size.
  if (v->size() != token.size()) return false;
  unsigned char diff = 0;  // every byte compared, whatever the first difference
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>((*v)[i] ^ token[i]);
  return diff == 0;
}

bool St::idle_over(clock::time_point now) const {
  clock::time_point last;
  {
    std::lock_guard lock(*m);
    // Copied out under the lock, so the comparison below works on one consistent value without
    // holding it.
    last = *last_call;
  }
  return now > last && now - last > timings.idle;
}

std::string token() {
  unsigned char bytes[16];
  size_t got = 0;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  // A read may be short or interrupted, so the loop goes on until 16 bytes are there; end of file
  // or another error leaves `got` short and leads to the fallback, which overwrites all 16 bytes.
  while (fd >= 0 && got < sizeof bytes) {
    ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  if (got < sizeof bytes) {
    // Nanoseconds since the epoch as a 128-bit little-endian number, the upper half mixed with
    // the process id.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    unsigned __int128 v = static_cast<unsigned __int128>(ns.count());
    v ^= static_cast<unsigned __int128>(static_cast<uint64_t>(::getpid())) << 64;
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(v & 0xff);
      v >>= 8;
    }
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool de_from(std::string_view value) {
  // A colon does not separate, so "de:en" is one piece and counts as German, and "en:de" does not.
  // In `("de_DE")` the leading bracket and quote are skipped first.
  auto sep = [](char c) { return c == '"' || c == '(' || c == ',' || c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t i = 0;
  while (i < value.size() && sep(value[i])) ++i;
  size_t j = i;
  while (j < value.size() && !sep(value[j])) ++j;
  std::string_view first = value.substr(i, j - i);
  return first.size() >= 2 && first.starts_with("de");
}

bool de() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
    if (auto v = env::get_nonempty(name)) return de_from(*v);
  return false;
}

http::Response denied() { return http::json(403, {{"error", "forbidden"}}); }

nlohmann::json state_json(const Timings& t) {
  std::error_code ec;
  const fs::path exe = service::standalone_exe();
  // The service is asked only when the executable exists. Without both, the port is not probed and
  // the copy is not run, so `running` stays false and `have` empty.
  const bool installed = fs::is_regular_file(exe, ec) && service::status().installed;
  bool running = false;
  std::string have;
  if (installed) {
    running = platform::listening_loopback(kRecorderPort, t.probe);
    if (auto r = platform::run({exe.string(), "--version"}, std::chrono::seconds(10)); r.ok())
      have = std::string(text::trim(text::utf8_lossy(r->out)));
  }
  nlohmann::json addrs = nlohmann::json::array();
  for (const auto& a : lan::lan_addresses()) addrs.push_back(a + ":" + std::to_string(kRecorderPort));
  nlohmann::json doc;
  doc["addrs"] = std::move(addrs);
  doc["have"] = have;
  doc["installed"] = installed;
  doc["mine"] = version::kVersion;
  doc["running"] = running;
  return doc;
}

bool wait_running(const Timings& t) {
  // With the defaults this takes at most about 16 seconds: 20 looks of up to 300 ms, each followed
  // by a 500 ms pause.
  for (int i = 0; i < t.probe_attempts; ++i) {
    if (platform::listening_loopback(kRecorderPort, t.probe)) return true;
    std::this_thread::sleep_for(t.probe_pause);  // on the blocking pool, never an io thread
  }
  return false;
}

std::string page(bool de) {
  std::string out(page_template());
  const std::string_view mark = "__LANG__", lang = de ? "de" : "en";
  // The search resumes behind the inserted text, so a replacement is never scanned again.
  for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + lang.size()))
    out.replace(at, mark.size(), lang);
  return out;
}

http::Handler routes(const St& st) {
  http::Router r;
  const Timings t = st.timings;
  // Rendered once here and copied into the handler, since the language does not change while the
  // process runs.
  const std::string html = page(st.de);
  // Page and icon need no token: the browser keeps the URL fragment to itself, so the page has to
  // load before its script can send the header.
  r.get("/", [html](http::Request&&, http::Reply reply) {
    http::Response res;
    res.body = html;
    res.header("Content-Type", "text/html; charset=utf-8");
    res.header("Cache-Control", "no-store");
    reply(std::move(res));
  });
  r.get("/icon.png", [](http::Request&&, http::Reply reply) {
    http::Response res;
    res.body = std::string(icon_png());
    res.header("Content-Type", "image/png");
    reply(std::move(res));
  });
  r.get("/api/state", guarded(st, [t](http::Request&&, http::Reply reply) {
    off_io(std::move(reply), [t] { return state_json(t); }, [](std::string) { return nlohmann::json(); });
  }));
  // The body is read before the token test, so a malformed one is refused either way.
  r.add({"POST", "/api/setup", [st, t](http::Request&& req, http::Reply reply) {
           nlohmann::json body;
           // A body refused here returns before `ok` runs, so it does not count as a call for the
           // idle limit.
           if (auto rejected = http::read_json(req, kSetupReq, body)) return reply(rejected->response());
           if (!st.ok(req)) return reply(denied());
           std::string password = body.contains("password") ? body["password"].get<std::string>() : "";
           act(std::move(reply), t, [password] { return standalone::setup_standalone(password, true); }, true);
         },
         /*reads_body=*/true, /*body_limit=*/64 * 1024});
  r.add({"POST", "/api/update", guarded(st, [t](http::Request&&, http::Reply reply) {
           // No password is passed, so the stored access hash is kept, or BV_PASSWORD supplies one
           // if none is stored.
           act(std::move(reply), t, [] { return standalone::setup_standalone(std::nullopt, true); }, true);
         })});
  r.add({"POST", "/api/remove", guarded(st, [t](http::Request&&, http::Reply reply) {
           act(std::move(reply), t, [] { return standalone::remove_standalone(); }, false);
         })});
  r.add({"POST", "/api/quit", guarded(st, [t](http::Request&&, http::Reply reply) {
           // The answer goes out first and the exit follows after `quit_delay`, otherwise the
           // process could end before the page has its reply.
           reply(http::ok_json());
           rt::after(t.quit_delay, [] { end_process(); });
         })});
  return r.handler();
}

Status run() {
  rt::start();
  St st;
  // Token, language and timings must be set before `routes` and `watch_idle`, which copy them; a
  // later change would not reach the copies.
  st.token = token();
  st.de = de();
  st.timings = timings_from_env();
  auto listener = http::bind("127.0.0.1", 0);
  if (!listener) return {};
  // Port 0 let the system choose, so the real port has to be read back before the URL can be
  // built.
  const uint16_t port = http::local_port(**listener);
  http::serve(*listener, routes(st));
  platform::open("http://127.0.0.1:" + std::to_string(port) + "/#" + st.token);
  watch_idle(st);
  rt::wait();
  return {};
}

}  // namespace setup_gui
