// The link list as stored, and the companion address as typed, trimmed and completed.
#include <gtest/gtest.h>

#include "exchange/links.hpp"

using nlohmann::json;

namespace {

// Counts copies, not bytes: 80 copies of "ä" are 80 characters but 160 bytes in UTF-8, which lets
// the cases tell a character limit from a byte limit. Zero or a negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

json link(std::string name, std::string url) { return {{"name", name}, {"url", url}}; }

TEST(Links, CleanListKeepsUsableEntriesInOrder) {
  struct Case {
    const char* what;
    json given, stored;
  } cases[] = {
      {"usable ones, extra members dropped",
       json::array({{{"url", "10.8.0.12:8780"}, {"name", "Kunde A"}, {"x", 1}}, link("", "http://b")}),
       json::array({link("Kunde A", "10.8.0.12:8780"), link("", "http://b")})},
      {"dropped: empty url, missing or numeric name, no object",
       json::array({link("a", ""), {{"url", "u"}}, {{"name", 3}, {"url", "u"}}, {{"name", "n"}, {"url", 7}}, "x",
                    nullptr, json::array({"n", "u"}), link("ok", "u")}),
       json::array({link("ok", "u")})},
      {"names to 80 characters, urls to 200",
       json::array({link(repeat("ä", 100), repeat("u", 250))}),
       json::array({link(repeat("ä", 80), repeat("u", 200))})},
      {"no array", json::object(), json::array()},
  };
  // JSON objects compare by their members, so the order in which url and name were written does
  // not matter, while the order of the array's entries does.
  for (const auto& c : cases) EXPECT_EQ(links::clean_links(c.given), c.stored) << c.what;
}

// The limit applies to the elements given, before unusable ones are dropped. Of 250 good entries
// n0 to n199 remain; of 199 bad and two good ones only the 200th element survives, since the 201st
// is never considered although the result has room.
TEST(Links, OnlyTheFirst200ElementsCount) {
  json many = json::array();
  for (int i = 0; i < 250; ++i) many.push_back(link("n" + std::to_string(i), "u"));
  json stored = links::clean_links(many);
  ASSERT_EQ(stored.size(), 200u);
  EXPECT_EQ(stored.back()["name"], "n199");

  json mostly_bad = json::array();
  for (int i = 0; i < 199; ++i) mostly_bad.push_back(link("bad", ""));
  mostly_bad.push_back(link("200th", "u"));
  mostly_bad.push_back(link("201st", "u"));
  EXPECT_EQ(links::clean_links(mostly_bad), json::array({link("200th", "u")}));
}

TEST(Links, CompanionAddressAsStored) {
  struct Case {
    const char* typed;
    const char* trimmed;
    const char* normal;  // nullptr: nothing to complete (forgotten)
    bool chars_ok;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20", "http://192.168.1.20:8780", true},
      {"  https://mac.local:8443/ ", "https://mac.local:8443", "https://mac.local:8443", true},
      {"http://host//", "http://host", "http://host:8780", true},
      {"host:9000", "host:9000", "http://host:9000", true},
      {"host/a:b", "host/a:b", "http://host/a:b", true},            // two colons anywhere: no port added
      {"[fe80::1]:8780", "[fe80::1]:8780", "http://[fe80::1]:8780", true},
      {"HTTP://x", "HTTP://x", "http://HTTP://x", true},            // the scheme test minds case
      {"a b", "a b", "http://a b:8780", false},
      {"x?y", "x?y", "http://x?y:8780", false},
      {"user@host", "user@host", "http://user@host:8780", false},
      {"h%20", "h%20", "http://h%20:8780", false},
      {"bü.ro", "bü.ro", "http://bü.ro:8780", false},
      {" / / ", "", nullptr, true},
      {"///", "", nullptr, true},
      {"\u00a0\t", "", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(links::trimmed_address(c.typed), c.trimmed);
    // An address that trims to nothing ends here, so normal_address is not asked about an empty
    // text.
    if (!c.normal) continue;
    EXPECT_EQ(links::normal_address(c.trimmed), c.normal);
    // The characters are checked on the completed address, so the added scheme and port have to
    // pass as well.
    EXPECT_EQ(links::address_chars_ok(c.normal), c.chars_ok);
  }
}

}  // namespace
