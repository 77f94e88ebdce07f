// The blocking HTTP client against a scripted server on 127.0.0.1 (plain sockets, one thread) and
// against `openssl s_server` for HTTPS.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/http_client.hpp"
#include "base/scripted_server.hpp"

namespace {
using namespace std::chrono_literals;

using testutil::answer;
using testutil::Script;
using testutil::ScriptedServer;

// A port on 127.0.0.1 where nothing listens.
uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which lets the kernel choose a free one; getsockname
  // then reads it back. The socket is closed without ever listening.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Checks both directions: the parsed answer on the client's side and the raw request text as the
// server received it. The content type is not among the headers passed in, so post_json has to add
// it.
TEST(HttpClient, RequestCarriesMethodHeadersAndBody) {
  ScriptedServer srv({{answer(201, R"({"ok":true})", "Content-Type: application/json\r\n")}});
  auto out = httpc::post_json(srv.url("/api/x?a=1"), R"({"k":1})", {{"Cookie", "bv_auth=abc"}});
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(out.value().status, 201);
  EXPECT_EQ(out.value().body, R"({"ok":true})");
  EXPECT_EQ(out.value().header("Content-Type"), "application/json");
  auto reqs = srv.requests();
  // Must stop the test on failure, because the next line indexes the first request.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_TRUE(r.starts_with("POST /api/x?a=1 HTTP/1.1\r\n")) << r;
  EXPECT_NE(r.find("\r\nCookie: bv_auth=abc\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r;
  // An Expect header would ask the server for an interim answer before the body is sent.
  EXPECT_EQ(r.find("Expect:"), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\n{\"k\":1}")) << r;
}

// A POST without a body still announces its length, while GET and DELETE without one send no
// Content-Length.
TEST(HttpClient, MethodsWithAndWithoutBody) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string first_line;
    bool has_length;
  } cases[] = {
      {"GET", std::nullopt, "GET / HTTP/1.1", false},
      {"POST", std::nullopt, "POST / HTTP/1.1", true},
      {"PUT", std::string("{}"), "PUT / HTTP/1.1", true},
      {"DELETE", std::nullopt, "DELETE / HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    // A fresh server for each case makes request 0 the one this case sent.
    ScriptedServer srv({{answer(200, "x")}});
    httpc::Request req;
    req.method = c.method;
    req.url = srv.url();
    req.body = c.body;
    auto out = httpc::send(req);
    ASSERT_TRUE(out.ok()) << c.method << ": " << out.error().text;
    auto r = srv.requests().at(0);
    EXPECT_TRUE(r.starts_with(c.first_line + "\r\n")) << r;
    EXPECT_EQ(r.find("Content-Length:") != std::string::npos, c.has_length) << r;
    EXPECT_EQ(r.find("Content-Type:"), std::string::npos) << c.method << " sends no content type of its own";
  }
}

// Answers the client passes on as they are, and failures with their kind.
TEST(HttpClient, AnswersAndFailures) {
  // Twice the 1000-byte cap set below; the case with exactly 1000 bytes shows that the cap itself
  // is still allowed.
  std::string big(2000, 'x');
  struct Case {
    std::string name;
    Script script;
    httpc::Options opt;
    std::optional<int> status;  // set: an answer with this status
    // Compared only when `status` is empty.
    httpc::Kind kind = httpc::Kind::other;
  };
  httpc::Options small;
  small.max_body = 1000;
  httpc::Options quick;
  quick.timeout = 300ms;
  // The body above the cap comes with and without a Content-Length, so the limit must also hold
  // when the size shows only as bytes arrive. A body cut off after 5 of 100 announced bytes must
  // be a failure, not a short answer.
  std::vector<Case> cases = {
      {"error status passes", {answer(500, "boom")}, {}, 500},
      {"redirect is not followed", {answer(302, "", "Location: http://127.0.0.1:1/\r\n")}, {}, 302},
      {"body at the cap", {answer(200, std::string(1000, 'y'))}, small, 200},
      {"announced body above the cap", {answer(200, big)}, small, std::nullopt, httpc::Kind::too_large},
      {"unannounced body above the cap",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big},
       small,
       std::nullopt,
       httpc::Kind::too_large},
      {"no answer within the time limit", {"", true}, quick, std::nullopt, httpc::Kind::unreachable},
      {"closed before the whole body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"},
       {},
       std::nullopt,
       httpc::Kind::unreachable},
      {"closed without an answer", {""}, {}, std::nullopt, httpc::Kind::unreachable},
      {"not HTTP at all", {"garbage garbage\r\n\r\n"}, {}, std::nullopt, httpc::Kind::other},
  };
  for (const auto& c : cases) {
    ScriptedServer srv({c.script});
    auto out = httpc::get(srv.url(), {}, c.opt);
    if (c.status) {
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text;
      EXPECT_EQ(out.value().status, *c.status) << c.name;
    } else {
      ASSERT_FALSE(out.ok()) << c.name << " answered " << out.value().status;
      EXPECT_EQ(out.error().kind, c.kind) << c.name << ": " << out.error().text;
      EXPECT_FALSE(out.error().text.empty()) << c.name;
    }
    // Exactly one request, whatever the outcome: the client neither retries after a failure nor
    // follows the redirect.
    EXPECT_EQ(srv.requests().size(), 1u) << c.name;
  }
}

// An http address where nobody listens is `unreachable`; another scheme, or none at all, is
// `refused`.
TEST(HttpClient, RefusedAddresses) {
  struct Case {
    std::string url;
    httpc::Kind kind;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/", httpc::Kind::unreachable},
      {"ftp://127.0.0.1/x", httpc::Kind::refused},
      {"file:///etc/passwd", httpc::Kind::refused},
      {"127.0.0.1/x", httpc::Kind::refused},
  };
  for (const auto& c : cases) {
    auto out = httpc::get(c.url);
    ASSERT_FALSE(out.ok()) << c.url;
    EXPECT_EQ(out.error().kind, c.kind) << c.url << ": " << out.error().text;
  }
}

// With a sink the body goes there piece by piece and the answer's own body stays empty.
TEST(HttpClient, BodyStreamsToSinkWithProgress) {
  std::string body;
  // Gives 50,000 bytes of repeating digits, so pieces delivered out of order are likely to show in
  // the comparison.
  for (int i = 0; i < 50000; ++i) body += std::to_string(i % 10);
  ScriptedServer srv({{answer(200, body)}});
  std::string got;
  std::vector<std::pair<uint64_t, int64_t>> seen;
  httpc::Options opt;
  opt.progress = [&](uint64_t n, int64_t total) {
    seen.emplace_back(n, total);
    return true;
  };
  httpc::Request req;
  req.url = srv.url("/file");
  auto out = httpc::send(req, opt, [&](std::string_view p) {
    got.append(p);
    return true;
  });
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_TRUE(out.value().body.empty());
  EXPECT_EQ(got, body);
  ASSERT_FALSE(seen.empty());
  // How many reports arrive depends on how the data is split, so only the last is checked: (50000,
  // 50000), everything received out of the announced total.
  EXPECT_EQ(seen.back(), (std::pair<uint64_t, int64_t>(body.size(), static_cast<int64_t>(body.size()))));
}

// Returning false from either callback ends the transfer, and the caller sees `aborted` rather
// than a network failure.
TEST(HttpClient, SinkOrProgressEndsTheCall) {
  ScriptedServer srv({{answer(200, std::string(100000, 'z'))}});
  httpc::Request req;
  req.url = srv.url();
  auto by_sink = httpc::send(req, {}, [](std::string_view) { return false; });
  ASSERT_FALSE(by_sink.ok());
  EXPECT_EQ(by_sink.error().kind, httpc::Kind::aborted);
  httpc::Options opt;
  opt.progress = [](uint64_t, int64_t) { return false; };
  auto by_progress = httpc::send(req, opt);
  ASSERT_FALSE(by_progress.ok());
  EXPECT_EQ(by_progress.error().kind, httpc::Kind::aborted);
}

// HTTPS against openssl's own test server with a certificate made for 127.0.0.1: trusted when the
// client is told to trust it, refused with the system's CA bundle.
TEST(HttpClient, HttpsChecksTheCertificate) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("bv-httpc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The address has to be in subjectAltName because the URL names the host by IP. The key is
  // written without a passphrase, so the server can start without a prompt.
  std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                     "subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  uint16_t port = closed_port();
  pid_t pid = ::fork();
  // The child becomes the openssl server with its input and output on /dev/null. _exit is reached
  // only if openssl cannot be started, and it ends the child without running the test program's
  // exit handlers.
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    std::string accept = "127.0.0.1:" + std::to_string(port);
    ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert", cert.c_str(),
             "-key", key.c_str(), nullptr);
    ::_exit(127);
  }
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  httpc::Options own;
  // The certificate is self-signed, so it serves as its own CA file.
  own.ca_file = cert;
  // Starts as an error only to have a value before the first attempt.
  httpc::Outcome trusted = httpc::Error{};
  // At most 100 attempts with 50 ms pauses, about 5 s of waiting. Only `unreachable` is tried
  // again; any other failure means the server did answer, so waiting longer would not help.
  for (int i = 0; i < 100; ++i) {  // until the server listens
    trusted = httpc::get(url, {}, own);
    if (trusted.ok() || trusted.error().kind != httpc::Kind::unreachable) break;
    std::this_thread::sleep_for(50ms);
  }
  // Has to run while the server is still up. The assertions wait until the process is stopped and
  // the directory removed, because a failed ASSERT leaves the test at once and would skip that
  // cleanup.
  auto system_bundle = httpc::get(url);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(trusted.ok()) << trusted.error().text;
  EXPECT_EQ(trusted.value().status, 200);
  ASSERT_FALSE(system_bundle.ok());
  // `other` rather than `unreachable` shows that the certificate was turned down, not that the
  // connection failed.
  EXPECT_EQ(system_bundle.error().kind, httpc::Kind::other) << system_bundle.error().text;
}

}  // namespace
