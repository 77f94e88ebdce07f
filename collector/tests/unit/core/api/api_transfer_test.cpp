// The import endpoint around its engine: who may call it, and a plant whose writer is gone.
#include <gtest/gtest.h>

#include <fstream>

#include "core/api/api_transfer.hpp"
#include "core/plant_test_util.hpp"
#include "exchange/transfer_export.hpp"

namespace fs = std::filesystem;
using planttest::call;

namespace {

// Both tests run on the temporary plant that PlantFixture sets up. archive() exports that plant's
// own database, which gives a genuine body for the import endpoint, and db_bytes() copies the raw
// database file so that a test can compare it before and after a call.
class TransferEndpoints : public planttest::PlantFixture {
 protected:
  std::string archive() {
    auto path = transfer::export_archive(main_app().db, dir.path / "out", "0.0.0");
    EXPECT_TRUE(path) << path.error().chain();
    std::ifstream f(*path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string db_bytes() {
    std::ifstream f(main_app().db, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

TEST_F(TransferEndpoints, OnlyTheCollectorsOwnComputerMayExportIntoDownloadsOrImport) {
  const auto lan = planttest::peer_v4(192, 168, 1, 20);
  // The body is empty for both handlers, so the 403 shows that the caller's address is judged
  // before the missing archive matters.
  for (auto h : {api_transfer::export_local, api_transfer::import_upload}) {
    auto r = call(h, main_app(), {"POST", "/api/x", "", "application/octet-stream", lan});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"Nur am Rechner des Collectors selbst möglich"})");
  }
}

TEST_F(TransferEndpoints, AWriterThatIsGoneLeavesThePlantAsItWas) {
  {
    auto db = store::open(main_app().db);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(store::insert(*db, 1'000'000, testutil::telegram()).ok());
  }
  // A real archive is sent, so the refusal below comes from the closed writer and not from the
  // body.
  const std::string body = archive();
  main_app().tx.close();  // the writer stores what it holds and ends
  main_app().written.wait();
  // Taken only after the wait: the closing writer may still store telegrams, and an earlier copy
  // could differ without any import.
  const std::string before = db_bytes();

  auto r = call(api_transfer::import_upload, main_app(), {"POST", "/api/import", body, "application/octet-stream"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Collector nicht bereit"})");
  EXPECT_EQ(db_bytes(), before);
  EXPECT_FALSE(fs::exists(dir.path / "Sicherungen"));
  EXPECT_FALSE(fs::exists(dir.path / "import-upload.bva"));
  EXPECT_FALSE(fs::exists(dir.path / "import-tmp"));
}

}  // namespace
