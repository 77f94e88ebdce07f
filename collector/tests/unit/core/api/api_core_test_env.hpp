#pragma once
// A private world for the core endpoint tests: the service tests' folders and variables, a main
// database, plants made by hand (a capture channel nobody reads) and the process flags put back.
#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/flags.hpp"
#include "http/json_out.hpp"
#include "install/service_test_env.hpp"
#include "store/store.hpp"

namespace core_test {

class CoreEnv : public service_test::ServiceEnv {
 protected:
  std::shared_ptr<PlantRegistry> registry = std::make_shared<PlantRegistry>();
  std::string main_db;

  void SetUp() override {
    ServiceEnv::SetUp();
    main_db = (root / "main" / "collector.db").string();
    ASSERT_TRUE(store::open(main_db).ok());
    set("BV_ADDON_OPTIONS", (root / "no-options.json").string());
    for (const char* v : {"BV_PASSWORD", "BV_PLATFORM", "BV_HEADLESS"}) unset(v);
    flags::SERVER_MODE = false;
    flags::LOCK_LOCAL = false;
  }
  void TearDown() override {
    flags::SERVER_MODE = false;
    flags::LOCK_LOCAL = false;
    ServiceEnv::TearDown();
  }

  App app(const std::string& id = "main", std::optional<std::string> db = std::nullopt) {
    auto [tx, rx] = channel::make<writer::Incoming>();
    return App{db.value_or(main_db),
               main_db,
               id,
               registry,
               std::nullopt,
               std::make_shared<tunnel::SharedStatus>(),
               std::make_shared<ConnSlot>(),
               tx,
               writer::LiveSender(writer::kLiveCapacity),
               std::make_shared<PendingFileSlot>(),
               8780,
               {}};
  }

  void meta(const std::string& db, const std::string& key, const std::string& value) {
    auto c = store::open(db);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(store::set_meta(*c, key, value).ok());
  }
};

}  // namespace core_test
