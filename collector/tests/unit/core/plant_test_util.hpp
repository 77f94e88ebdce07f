#pragma once
// Helpers for the endpoint tests: a started plant "main" in a temporary data folder, and calling a
// handler of the route table directly, waiting for its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/app.hpp"
#include "core/plants.hpp"
#include "core/serve/routes.hpp"
#include "http/rt.hpp"
#include "store/store_test_util.hpp"

namespace planttest {

inline http::Peer peer_v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  http::Peer p;
  p.bytes = {a, b, c, d};
  return p;
}
inline http::Peer loopback() { return peer_v4(127, 0, 0, 1); }

struct Call {
  std::string method = "GET";
  std::string path = "/";
  std::string body;
  std::string content_type = "application/json";
  http::Peer peer = loopback();
};

// Runs the handler and waits (bounded) for its one answer.
inline http::Response call(AppHandler h, const App& app, Call c) {
  http::Request req;
  req.method = c.method;
  req.path = c.path;
  req.target = c.path;
  req.body = std::move(c.body);
  if (!c.content_type.empty()) req.headers.push_back({"Content-Type", c.content_type});
  req.peer = c.peer;
  auto done = std::make_shared<std::promise<http::Response>>();
  auto answered = done->get_future();
  h(app, std::move(req), [done](http::Response r) { done->set_value(std::move(r)); });
  if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer from the handler";
    return http::Response{};
  }
  return answered.get();
}

inline nlohmann::json body_json(const http::Response& r) { return nlohmann::json::parse(r.body); }

// Plant "main" started in a fresh data folder (its writer thread and registry row included).
class PlantFixture : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::shared_ptr<PlantRegistry> registry = std::make_shared<PlantRegistry>();
  std::optional<App> started;
  const App& main_app() const { return *started; }

  void SetUp() override {
    rt::start(2);
    auto db = (dir.path / "collector.db").string();
    auto app = start_plant("main", db, db, std::nullopt, registry, 8780);
    ASSERT_TRUE(app.ok()) << app.error().chain();
    started.emplace(std::move(app).value());
  }

  // Rows hold Apps that hold the registry: clear them so plants and their writers end.
  void TearDown() override {
    std::unique_lock lk(registry->m);
    registry->rows.clear();
  }

  // The registered App of a plant, when it is registered.
  std::optional<App> registered(const std::string& id) const {
    std::shared_lock lk(registry->m);
    for (const auto& r : registry->rows)
      if (r.id == id) return r.app;
    return std::nullopt;
  }
};

}  // namespace planttest
