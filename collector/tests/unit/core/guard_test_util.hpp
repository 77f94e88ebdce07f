#pragma once
// Helpers of the guard tests: peers from address text, requests with headers, environment
// variables set for one test, a main database with chosen meta rows.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "http/http.hpp"
#include "store/store.hpp"
#include "store/store_test_util.hpp"

namespace guard_test {

// "10.0.0.1" or "::ffff:10.0.0.1" → the peer as the server reports it.
inline http::Peer peer(const std::string& ip) {
  http::Peer p;
  if (inet_pton(AF_INET, ip.c_str(), p.bytes.data()) == 1) return p;
  p.v6 = true;
  EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), p.bytes.data()), 1) << ip;
  return p;
}

inline http::Request request(std::string method, std::string path,
                             std::initializer_list<std::pair<std::string, std::string>> headers = {},
                             const std::string& ip = "127.0.0.1") {
  http::Request r;
  r.method = std::move(method);
  r.path = path;
  r.target = path;
  for (const auto& [k, v] : headers) r.headers.push_back({k, v});
  r.peer = peer(ip);
  return r;
}

// Sets (or, with nullopt, removes) one environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A main database in a temporary folder; no password source outside it (no BV_PASSWORD, an
// options file that does not exist).
struct MainDb {
  testutil::TempDir dir;
  std::string path = (dir / "collector.db").string();
  ScopedEnv no_env{"BV_PASSWORD", std::nullopt};
  ScopedEnv no_options{"BV_ADDON_OPTIONS", (dir / "options.json").string()};

  MainDb() { EXPECT_TRUE(store::open(path).ok()); }
  void set(const std::string& key, const std::string& value) {
    auto db = store::open(path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(store::set_meta(*db, key, value).ok());
  }
};

}  // namespace guard_test
