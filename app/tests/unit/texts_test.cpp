// The desktop program's texts, languages, addresses, markers and request bodies.
#include <gtest/gtest.h>

#include "desktop/address.hpp"
#include "desktop/child.hpp"
#include "desktop/discovery.hpp"
#include "desktop/handover.hpp"
#include "desktop/texts.hpp"

#include <unistd.h>

#include <cstdio>

#include "base/version.hpp"

namespace desktop {
namespace {

// The key picks the row and the language code the column. A known key always yields text here,
// since other codes get English; an unknown key yields an empty string.
TEST(Texts, PickTheColumnAndFallBackToEnglish) {
  struct Case {
    const char* lang;
    const char* key;
    std::string want;
  };
  const Case cases[] = {
      {"de", "current", "Busvane {0} ist aktuell."},
      {"en", "current", "Busvane {0} is up to date."},
      {"nl", "later", "Later"},
      {"fr", "new", "Nouveautés :"},
      {"it", "title", "Aggiornamento disponibile"},
      {"es", "install", "Instalar ahora"},
      {"pt", "current", "Busvane {0} is up to date."},   // any other language: English
      {"DE", "later", "Later"},                          // codes are exact
      {"de", "nonsense", ""},                            // unknown key
      {"de", "failed", "Die Suche nach Updates hat nicht geklappt:\n{0}\n\nBesteht eine Internetverbindung?"},
  };
  for (const auto& c : cases) EXPECT_EQ(t(c.lang, c.key), c.want) << c.lang << " " << c.key;
  // The inner call replaces {0} with the offered version, then the outer one replaces {1} with the
  // installed version.
  EXPECT_EQ(fill(fill(t("it", "available"), "{0}", "0.1.45"), "{1}", "0.1.44"),
            "Busvane 0.1.45 è disponibile (installato: 0.1.44).");
}

// Values are tried in order and the first known language wins. Unlike t, which needs exact codes,
// lang_from lowers the case and drops region and encoding: "ES" gives "es", "de_AT.UTF-8" gives
// "de".
TEST(Texts, LanguageFromLocaleVariables) {
  struct Case {
    std::initializer_list<std::string_view> values;
    const char* want;
  };
  const Case cases[] = {
      {{"de_AT.UTF-8"}, "de"},
      {{"", "", "", "fr_CH.UTF-8"}, "fr"},
      {{"zh_CN:nl_BE", "en_US.UTF-8"}, "nl"},     // LANGUAGE's list, first known entry
      {{"C.UTF-8"}, "en"},
      {{"pt_BR.UTF-8"}, "en"},
      {{"x", "it-IT"}, "it"},                     // one-letter words are skipped
      {{"ES"}, "es"},
      {{}, "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(lang_from(c.values), c.want);
}

TEST(Addresses, PageAndErrorPage) {
  EXPECT_EQ(page_address(8781, "de"), "http://127.0.0.1:8781/?sl=de");
  // The message travels in the fragment, percent-encoded byte by byte from its UTF-8 form: a blank
  // becomes %20 and ä the two bytes %C3%A4.
  EXPECT_EQ(error_address("Port 9: ä<b>"), "busvane://app/error.html#Port%209%3A%20%C3%A4%3Cb%3E");
  EXPECT_EQ(error_address(""), "busvane://app/error.html#");
}

// The word must start the line in exact case, followed by one number that fits 16 bits: 65535
// passes, 65536 does not. A plus sign, extra blanks and a trailing carriage return are tolerated.
TEST(Announcement, OnlyAWholeListeningLineCounts) {
  struct Case {
    const char* line;
    std::optional<uint16_t> want;
  };
  const Case cases[] = {
      {"BV_LISTENING 8781", 8781},     {"BV_LISTENING +80", 80},     {"BV_LISTENING  8781 \r", 8781},
      {"BV_LISTENING 65535", 65535},   {"BV_LISTENING 65536", {}},   {"BV_LISTENING -1", {}},
      {"BV_LISTENING", {}},            {"BV_LISTENING ", {}},        {" BV_LISTENING 1", {}},
      {"BV_LISTENING 1 2", {}},        {"bv_listening 1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(listening_port(c.line), c.want) << c.line;
}

TEST(Token, TimeAndProcessIdInLowerCaseHex) {
  const std::string tok = start_token();
  // Room enough: a 32-bit process id takes at most 8 hex digits plus the terminator.
  char pid[16];
  std::snprintf(pid, sizeof pid, "%x", static_cast<unsigned>(::getpid()));
  EXPECT_TRUE(tok.ends_with(pid));
  EXPECT_EQ(tok.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The time part is not padded with zeros.
  EXPECT_NE(tok.front(), '0');
  EXPECT_GE(tok.size(), std::string(pid).size() + 15);  // nanoseconds since 1970 need 15+ digits
}

// The reply is searched as text, not parsed as JSON, so a blank after the colon already defeats a
// match. The closing quote belongs to the marker, which keeps "abc" from matching the longer token
// "abcd".
TEST(Markers, ExactSubstringsOfTheRawReply) {
  const std::string mine = std::string("\"version\":\"") + version::kVersion + "\"";
  EXPECT_TRUE(has_version("HTTP/1.1 200 OK\r\n\r\n{" + mine + "}"));
  EXPECT_FALSE(has_version("{\"version\": \"" + std::string(version::kVersion) + "\"}"));  // blanks
  EXPECT_TRUE(has_service("{\"service\":true}"));
  EXPECT_FALSE(has_service("{\"service\":false}"));
  EXPECT_TRUE(has_token("{\"token\":\"abc\"}", "abc"));
  EXPECT_FALSE(has_token("{\"token\":\"abcd\"}", "abc"));
}

TEST(HandOver, BodyAndRequest) {
  EXPECT_EQ(open_file_body("/home/a b/Anlage \"ä\".knxproj"), R"({"path":"/home/a b/Anlage \"ä\".knxproj"})");
  // The byte 0xff is not valid UTF-8; it becomes the replacement character EF BF BD, so the body
  // remains valid JSON.
  EXPECT_EQ(open_file_body(std::string("/x\xff.csv")), "{\"path\":\"/x\xef\xbf\xbd.csv\"}");
  // Content-Length counts the body's bytes, 2 for "{}", and must follow any change of the body.
  EXPECT_EQ(open_file_request("{}"),
            "POST /api/open-file HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
}

}  // namespace
}  // namespace desktop
