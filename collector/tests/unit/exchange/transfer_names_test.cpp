// File names made from plant names, their header form, and the plant name an archive carries.
#include <gtest/gtest.h>

#include "exchange/transfer_names.hpp"

namespace {

struct NameCase {
  const char* in;
  const char* out;
};

TEST(TransferNames, SafeFileNameKeepsLettersDigitsAndSixCharacters) {
  const NameCase cases[] = {
      {"Büro/EG: Halle 2", "Büro_EG_ Halle 2"},
      {"Halle \u2013 Süd", "Halle _ Süd"},               // the en dash is no letter
      {"  Anlage (alt)-1_a.b  ", "Anlage (alt)-1_a.b"},  // spaces at the ends go
      {"   ", ""},
      {"", ""},
      {"a\"b'c\\d*e?f<g>h|i", "a_b_c_d_e_f_g_h_i"},
      {"tab\there\nnl", "tab_here_nl"},
      {"Ⅻ ½ ٣ 東京 Ωμέγα", "Ⅻ ½ ٣ 東京 Ωμέγα"},  // Nl, No, Nd, letters of any script
      {"emoji 😀!", "emoji __"},
      {"bad \xff\xfe byte", "bad __ byte"},     // each invalid byte is one character out
  };
  for (const auto& c : cases) EXPECT_EQ(transfer::safe_file_name(c.in), c.out) << c.in;
}

TEST(TransferNames, FirstCharsCutsWholeCharacters) {
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  } cases[] = {
      {"Grüße aus Köln", 4, "Grüß"},
      {"äöü", 3, "äöü"},
      {"äöü", 9, "äöü"},
      {"ab", 0, ""},
      {"", 5, ""},
      {"a\U0001F600b", 2, "a\U0001F600"},  // four bytes are one character
      {"\u6771\u4eac", 1, "\u6771"},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer::first_chars(c.in, c.n), c.out) << c.in << " " << c.n;
}

TEST(TransferNames, UrlencodeLeavesOnlyTheUnreservedSet) {
  EXPECT_EQ(transfer::urlencode("Halle _ Süd \u2013 Busvane 2025-03-01.bva"),
            "Halle%20_%20S%C3%BCd%20%E2%80%93%20Busvane%202025-03-01.bva");
  EXPECT_EQ(transfer::urlencode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(transfer::urlencode("/?#%+\"'"), "%2F%3F%23%25%2B%22%27");
}

TEST(TransferNames, ArchiveNameJoinsFileNameFormAndDate) {
  EXPECT_EQ(transfer::archive_name("Halle \u2013 Süd", "2025-03-01"), "Halle _ Süd \u2013 Busvane 2025-03-01.bva");
  EXPECT_EQ(transfer::archive_name("   ", "2025-03-01"), " \u2013 Busvane 2025-03-01.bva");
}

TEST(TransferNames, PlantNameOfTheProjectDocument) {
  struct Case {
    const char* project;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {R"({"project":{"plantName":"Halle","name":"P"}})", "Halle"},
      {R"({"project":{"name":"P"}})", "P"},                     // no plantName: name
      {R"({"project":{"plantName":null,"name":"P"}})", std::nullopt},  // plantName taken, not a string
      {R"({"project":{"plantName":7}})", std::nullopt},
      {R"({"project":{"plantName":""}})", ""},
      {R"({"project":"x"})", std::nullopt},
      {R"({"name":"P"})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer::project_plant_name(c.project), c.name) << c.project;
}

TEST(TransferNames, DataFolderOfABarePathIsTheCurrentFolder) {
  EXPECT_EQ(transfer::data_folder("collector.db"), ".");
  EXPECT_EQ(transfer::data_folder("/a/b/collector.db"), "/a/b");
}

}  // namespace
