// Route matching: exact segments beat {param} segments beat a trailing {*rest}; the best
// matching path decides, then its method (GET also serves HEAD, "*" serves every method).
#include <algorithm>
#include <stdexcept>

#include "http/http.hpp"
#include "http/reader.hpp"

namespace http {
namespace {

// Splits off the next segment of a path or pattern (without its leading '/').
std::string_view next_segment(std::string_view& rest, bool& last) {
  size_t slash = rest.find('/');
  std::string_view seg = rest.substr(0, slash);
  last = slash == std::string_view::npos;
  rest = last ? std::string_view{} : rest.substr(slash + 1);
  return seg;
}

bool is_capture(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

void check_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("route must begin with '/'");
  std::string_view rest = pattern.substr(1);
  for (bool last = false; !last;) {
    std::string_view seg = next_segment(rest, last);
    if (is_capture(seg) && seg[1] == '*' && !last) throw std::invalid_argument("{*rest} must end the route");
  }
}

// Matches the raw path against a pattern; fills the captured (still encoded) parameters and a
// rank whose lexicographic order prefers exact segments over {param} over {*rest}.
bool match(std::string_view pattern, std::string_view path,
           std::vector<std::pair<std::string_view, std::string_view>>& caps, std::vector<int>& rank) {
  caps.clear();
  rank.clear();
  if (path.empty() || path[0] != '/') return false;
  std::string_view pat = pattern.substr(1), rest = path.substr(1);
  for (bool pat_last = false; !pat_last;) {
    std::string_view want = next_segment(pat, pat_last);
    if (is_capture(want) && want[1] == '*') {
      if (rest.empty()) return false;
      caps.emplace_back(want.substr(2, want.size() - 3), rest);
      rank.push_back(2);
      return true;
    }
    bool path_last = false;
    std::string_view seg = next_segment(rest, path_last);
    if (pat_last != path_last) return false;
    if (is_capture(want)) {
      if (seg.empty()) return false;
      caps.emplace_back(want.substr(1, want.size() - 2), seg);
      rank.push_back(1);
    } else {
      if (seg != want) return false;
      rank.push_back(0);
    }
  }
  return true;
}

bool method_allows(const std::string& route_method, const std::string& method) {
  return route_method == "*" || route_method == method || (route_method == "GET" && method == "HEAD");
}

}  // namespace

Router& Router::add(Route r) {
  check_pattern(r.pattern);  // refuses malformed patterns at build time
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::get(std::string pattern, Handler h) {
  return add(Route{"GET", std::move(pattern), std::move(h)});
}

void Router::operator()(Request&& req, Reply reply) const {
  // The best matching pattern decides; ties go to the route added first.
  std::vector<std::pair<std::string_view, std::string_view>> caps, best_caps;
  std::vector<int> rank, best_rank;
  const std::string* best_pattern = nullptr;
  for (const auto& r : routes_) {
    if (best_pattern && r.pattern == *best_pattern) continue;
    if (!match(r.pattern, req.path, caps, rank)) continue;
    if (!best_pattern || rank < best_rank) {
      best_pattern = &r.pattern;
      best_rank = rank;
      best_caps = caps;
    }
  }
  if (!best_pattern) return reply(empty(404));

  // Within the path: the exact method, then GET for HEAD, then "*".
  const Route* route = nullptr;
  int route_score = 3;
  std::string allow;
  for (const auto& r : routes_) {
    if (r.pattern != *best_pattern) continue;
    if (r.method != "*") {
      if (!allow.empty()) allow += ',';
      allow += r.method;
      if (r.method == "GET") allow += ",HEAD";
    }
    if (!method_allows(r.method, req.method)) continue;
    int score = r.method == req.method ? 0 : r.method == "GET" ? 1 : 2;
    if (score < route_score) {
      route = &r;
      route_score = score;
    }
  }
  if (!route) {
    Response res = empty(405);
    res.header("Allow", allow);
    return reply(std::move(res));
  }

  req.params.clear();
  for (const auto& [name, raw] : best_caps) {
    std::string value = percent_decode_lenient(raw);
    if (!valid_utf8(value))
      return reply(text(400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"));
    req.params[std::string(name)] = std::move(value);
  }
  if (!route->reads_body) return route->handler(std::move(req), std::move(reply));
  // Admitted and routed: only now is the body read.
  read_body(std::move(req), route->body_limit,
            [handler = route->handler, reply = std::move(reply)](Request&& full, int status) {
              if (status != 0) return reply(body_refusal(status));
              handler(std::move(full), reply);
            });
}

Handler Router::handler() const {
  auto self = std::make_shared<const Router>(*this);
  return [self](Request&& req, Reply reply) { (*self)(std::move(req), std::move(reply)); };
}

}  // namespace http
