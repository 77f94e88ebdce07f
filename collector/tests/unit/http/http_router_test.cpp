/*
 * Runs the router without a socket: requests are built in memory, passed through one shared route
 * table, and the answer is caught by a callback. Each handler echoes its own name, parameters and
 * method, so the body shows which route won and what was decoded. The tests cover precedence, the
 * statuses the router gives itself (400, 404, 405, 413), the body limit, the lifetime of a handler
 * taken from a router, and refused patterns.
 */
#include <gtest/gtest.h>

#include "http/http.hpp"

namespace {

// Each handler answers its own name and the parameters it saw.
http::Handler tag(std::string name) {
  return [name](http::Request&& req, http::Reply reply) {
    std::string body = name;
    for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
    reply(http::text(200, body + " " + req.method));
  };
}

// The routes overlap on purpose: exact against parameter under /x and /y, and with, without and
// beyond the trailing slash under /p. The star stands for every method.
http::Router make_router() {
  http::Router r;
  r.get("/", tag("root"));
  r.get("/api/status", tag("status"));
  // The last two values say that the body is read before the handler runs, and that it may have 8
  // bytes at most.
  r.add({"POST", "/api/send", tag("send"), true, 8});
  r.add({"POST", "/api/quit", tag("quit")});
  r.add({"DELETE", "/api/plants/{id}", tag("delete")});
  r.get("/x/{id}", tag("x-param"));
  r.get("/x/new", tag("x-new"));  // added later, still preferred: exact beats {param}
  r.get("/y/{v}", tag("y-param"));
  r.add({"POST", "/y/b", tag("y-post")});
  r.add({"*", "/p/{id}", tag("p")});
  r.add({"*", "/p/{id}/", tag("p/")});
  r.add({"*", "/p/{id}/{*rest}", tag("p/rest")});
  return r;
}

http::Response run(const http::Router& r, std::string method, std::string path, size_t body_size = 0) {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.target = req.path;
  req.body.assign(body_size, 'x');  // in memory: read_body only checks the limit
  http::Response out;
  bool called = false;
  // The callback writes to locals by reference, so the reply has to come before the router call
  // returns. The handlers here answer at once.
  r(std::move(req), [&](http::Response res) {
    out = std::move(res);
    called = true;
  });
  EXPECT_TRUE(called);
  return out;
}

struct Case {
  const char* method;
  const char* path;
  int status;
  const char* body;  // handler's answer or the layer's own text
};

TEST(HttpRouter, MatchesRoutesAndAnswersTheLayerStatuses) {
  // Routes are matched on the undecoded path and parameters are decoded afterwards. That is why
  // %73tatus is not status, while a%2Fb arrives as a/b without adding a segment. A 405 needs a
  // path that matched; otherwise the answer is 404.
  const Case cases[] = {
      {"GET", "/", 200, "root GET"},
      {"HEAD", "/", 200, "root HEAD"},  // GET routes answer HEAD with the same handler
      {"GET", "/api/status", 200, "status GET"},
      {"GET", "/api/status/", 404, ""},  // no trailing-slash variants
      {"GET", "/api/Status", 404, ""},
      {"GET", "/api/%73tatus", 404, ""},  // paths match undecoded
      {"GET", "/nothing", 404, ""},
      {"POST", "/api/status", 405, ""},
      {"HEAD", "/api/quit", 405, ""},
      {"DELETE", "/api/plants/x%20y", 200, "delete id=x y DELETE"},
      {"DELETE", "/api/plants/", 404, ""},  // a parameter never matches an empty segment
      {"DELETE", "/api/plants/a/b", 404, ""},
      {"GET", "/x/new", 200, "x-new GET"},
      {"GET", "/x/old", 200, "x-param id=old GET"},
      {"GET", "/y/b", 405, ""},  // the exact path wins, then its methods decide
      {"GET", "/y/c", 200, "y-param v=c GET"},
      {"PATCH", "/p/abc", 200, "p id=abc PATCH"},
      {"HEAD", "/p/abc/", 200, "p/ id=abc HEAD"},
      {"PUT", "/p/abc/api/status", 200, "p/rest id=abc rest=api/status PUT"},
      {"GET", "/p/abc/a%2Fb/c", 200, "p/rest id=abc rest=a/b/c GET"},
      {"GET", "/p/caf%C3%A9", 200, "p id=café GET"},
      {"GET", "/p/%zz/", 200, "p/ id=%zz GET"},  // an invalid escape stays as written
      {"GET", "/p/%FF/", 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {"GET", "/p/ok/%C3", 400, "Invalid URL: Invalid UTF-8 in `rest`"},
      {"GET", "/p", 404, ""},
      {"GET", "*", 404, ""},
  };
  auto r = make_router();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = run(r, c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(HttpRouter, MethodNotAllowedListsTheMethods) {
  auto res = run(make_router(), "DELETE", "/api/status");
  ASSERT_EQ(res.status, 405);
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.headers[0].name, "Allow");
  // Only GET was registered for this path; HEAD is listed because the GET route answers it too.
  EXPECT_EQ(res.headers[0].value, "GET,HEAD");
}

TEST(HttpRouter, BodyLimitRefusesOnlyRoutesThatReadTheBody) {
  auto r = make_router();
  // Nine bytes are one over the limit of send and exactly eight pass. quit does not ask for the
  // body, so the same nine bytes do not matter there.
  auto refused = run(r, "POST", "/api/send", 9);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(run(r, "POST", "/api/quit", 9).status, 200);
  EXPECT_EQ(run(r, "POST", "/api/send", 8).status, 200);
}

TEST(HttpRouter, HandlerCopyOutlivesTheRouter) {
  http::Handler h;
  {
    // The router is a temporary and is gone after this statement, so the handler must hold the
    // routes itself.
    h = make_router().handler();
  }
  http::Request req;
  req.method = "GET";
  req.path = "/api/status";
  std::string body;
  h(std::move(req), [&](http::Response res) { body = res.body; });
  EXPECT_EQ(body, "status GET");
}

TEST(HttpRouter, MalformedPatternsAreRefusedWhenAdded) {
  http::Router r;
  // A bad pattern throws when it is added, so the mistake shows at start-up and not as a silent
  // 404. A rest parameter has to be the last segment.
  EXPECT_THROW(r.get("no-slash", tag("x")), std::invalid_argument);
  EXPECT_THROW(r.get("/a/{*rest}/b", tag("x")), std::invalid_argument);
}

}  // namespace
