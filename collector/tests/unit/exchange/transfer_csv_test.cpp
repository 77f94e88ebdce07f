// CSV names made from the wanted name, and files created new under the first free name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "exchange/transfer_csv.hpp"

namespace fs = std::filesystem;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Binary mode keeps the byte order mark and \r\n as they are on disk. A file that cannot be opened
// reads as empty text.
std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(TransferCsv, BaseNameOfTheWantedName) {
  struct Case {
    std::string in, base;
  } cases[] = {
      {"Telegramme", "Telegramme"},
      {"Telegramme.csv", "Telegramme"},
      {"a.csv.csv", "a"},                       // every trailing .csv goes
      {"Liste.CSV", "Liste.CSV"},               // only the lower-case suffix
      {"../../etc/x", ".._.._etc_x"},           // no name leaves the folder
      {"Haus: EG/OG", "Haus_ EG_OG"},
      {"  Bericht  ", "Bericht"},
      {"report .csv", "report "},               // the space before the suffix stays
      {"x.csv  ", "x"},                         // trimmed before the suffix goes
      {"   ", ""},
      {".csv", ""},
      {" .csv.csv ", ""},
      {"", ""},
      {repeat("ä", 200), repeat("ä", 120)},     // characters, not bytes
      {repeat("x", 119) + " .csv", repeat("x", 119) + " "},
      {repeat("ab", 100) + ".csv", repeat("ab", 60)},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer::csv_base_name(c.in), c.base) << c.in;
}

// Number 1 stands for the plain name, so the first visible number is (2). The base is used as it
// is: "report " keeps its space and shows two before (10).
TEST(TransferCsv, FileNamesCountFromTwo) {
  EXPECT_EQ(transfer::csv_file_name("Telegramme", 1), "Telegramme.csv");
  EXPECT_EQ(transfer::csv_file_name("Telegramme", 2), "Telegramme (2).csv");
  EXPECT_EQ(transfer::csv_file_name("report ", 10), "report  (10).csv");
}

class TransferCsvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and the tests of this class apart.
    dir = fs::temp_directory_path() / ("bv-csv-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, since a leftover file
    // would shift the numbers expected below.
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(TransferCsvFiles, NothingIsOverwrittenAndTheBytesStayAsGiven) {
  const std::string bom = "\xEF\xBB\xBF" "a;b\r\n";
  fs::path folder = dir / "Downloads" / "new";  // made with its parents
  fs::create_directories(folder);
  std::ofstream(folder / "Liste (2).csv") << "taken";
  // A plain existence check follows the link and would call this name free.
  fs::create_symlink(dir / "nowhere", folder / "Liste (3).csv");  // a dangling link counts as taken too
  // With (2) and (3) taken, the three saves land on the plain name, (4) and (5), each stepping
  // over the ones before it.
  const std::pair<std::string, std::string> saves[] = {
      {"Liste.csv", bom}, {"Liste (4).csv", "zwei"}, {"Liste (5).csv", ""}};
  for (const auto& [name, content] : saves) {
    auto p = transfer::save_csv(folder, "Liste", content);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->filename(), name);
    EXPECT_EQ(read_all(*p), content);
  }
  EXPECT_EQ(read_all(folder / "Liste (2).csv"), "taken");
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(TransferCsvFiles, MissingFoldersAreMadeAndAnUnusableFolderFails) {
  auto p = transfer::save_csv(dir / "a" / "b", "x", "1");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(*p, dir / "a" / "b" / "x.csv");

  std::ofstream(dir / "file") << "not a folder";
  auto bad = transfer::save_csv(dir / "file", "x", "1");
  ASSERT_FALSE(bad);
  // This is the system's own error text, passed on unchanged.
  EXPECT_EQ(bad.error().message, "Not a directory");
}

}  // namespace
