// The minisign verifier against keys and signatures made by Debian's minisign.
#include "base/minisign.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/minisign_cli.hpp"

namespace {

using namespace minisign_cli;

// Both key pairs serve the whole suite, because making one runs the minisign program; the tests
// read them and never replace them.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = temp_dir("bv-minisign");
    ours = make_key(dir, "ours");
    other = make_key(dir, "other");
  }
  // Also removes the payload and signature files that sign() leaves beside the keys.
  static void TearDownTestSuite() { fs::remove_all(dir); }

  // A key that does not parse fails the test but yields an empty PublicKey, so the caller can go
  // on; the error text is evaluated only on failure.
  static minisign::PublicKey key(const Key& k) {
    auto parsed = minisign::parse_public_key(k.pub_text());
    EXPECT_TRUE(parsed.ok()) << parsed.error().chain();
    return parsed.ok() ? *parsed : minisign::PublicKey{};
  }

  static inline fs::path dir;
  static inline Key ours, other;
};

// The length 30 keeps the bytes after the zero, where a plain C string would end after 12. The
// literal is split because the E of ELF would otherwise be read as another digit of the hex
// escape. With the filler the payload has 5030 bytes.
const std::string kPayload = std::string("\x7f" "ELF payload\0with a zero byte\n", 30) + std::string(5000, 'x');

TEST_F(Minisign, AcceptsOnlyPrehashedSignaturesOfTheKeyOverTheSameBytes) {
  struct Case {
    const char* name;
    std::function<std::string()> signature;  // the signature file's text
    std::string data;                        // the bytes checked
    bool ok;
  };
  const std::string good = sign(ours, kPayload, "version:0.1.45");
  // Lines count from 0: index 2 skips two line feeds and replaces the third line, keeping its own
  // line feed. The text must have that many lines.
  auto replace_line = [](std::string text, int index, const std::string& line) {
    size_t start = 0;
    for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    size_t end = text.find('\n', start);
    return text.replace(start, end - start, line);
  };
  // A row holds a function, so its signature is made when the row is checked. The refused rows
  // must still parse; it is verify that has to turn them down.
  const Case cases[] = {
      {"the signed bytes", [&] { return good; }, kPayload, true},
      {"other bytes", [&] { return good; }, "Z" + kPayload.substr(1), false},
      {"one byte more", [&] { return good; }, kPayload + "x", false},
      {"one byte less", [&] { return good; }, kPayload.substr(0, kPayload.size() - 1), false},
      {"another key", [&] { return sign(other, kPayload, "version:0.1.45"); }, kPayload, false},
      {"the legacy form", [&] { return sign(ours, kPayload, "version:0.1.45", true); }, kPayload, false},
      {"a changed trusted comment", [&] { return replace_line(good, 2, "trusted comment: version:9.9.9"); },
       kPayload, false},
      {"line ends CR LF", [&] {
         std::string s;
         for (char c : good) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       },
       kPayload, true},
      {"no final line end", [&] { return good.substr(0, good.size() - 1); }, kPayload, true},
      {"empty bytes, signed", [&] { return sign(ours, "", "version:1"); }, "", true},
  };
  const auto pk = key(ours);
  for (const auto& c : cases) {
    auto sig = minisign::parse_signature(c.signature());
    ASSERT_TRUE(sig.ok()) << c.name << ": " << sig.error().chain();
    EXPECT_EQ(minisign::verify(pk, *sig, c.data).ok(), c.ok) << c.name;
  }
}

TEST_F(Minisign, ReadsTheTrustedCommentAndTheForm) {
  auto sig = minisign::parse_signature(sign(ours, kPayload, "version:0.1.45 build 7"));
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->trusted_comment, "version:0.1.45 build 7");
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->id, key(ours).id);
  auto legacy = minisign::parse_signature(sign(ours, kPayload, "t", true));
  ASSERT_TRUE(legacy.ok());
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_NE(key(other).id, key(ours).id);
}

TEST_F(Minisign, HashesPieceByPieceAsAWhole) {
  auto sig = minisign::parse_signature(sign(ours, kPayload, "version:2"));
  ASSERT_TRUE(sig.ok());
  minisign::Hasher h;
  // Six pieces of 777 bytes make 4662, and substr cuts the seventh to the remaining 368.
  for (size_t i = 0; i < kPayload.size(); i += 777) h.update(std::string_view(kPayload).substr(i, 777));
  EXPECT_TRUE(minisign::verify_digest(key(ours), *sig, h.finish()).ok());
}

TEST_F(Minisign, RefusesMalformedFiles) {
  const std::string pub = ours.pub_text();
  // The second line without its line feed: from just after the first line feed up to the next one.
  const std::string key_line = pub.substr(pub.find('\n') + 1, pub.find('\n', pub.find('\n') + 1) - pub.find('\n') - 1);
  const std::string good = sign(ours, kPayload, "c");
  struct Case {
    const char* name;
    std::string text;
  };
  // The damaged keys differ from a good one in one respect. Cutting four characters, for instance,
  // drops a whole Base64 group, so the rest still decodes and just the length is wrong.
  const Case keys[] = {
      {"empty", ""},
      {"the key line alone", key_line + "\n"},
      {"no untrusted comment prefix", "comment\n" + key_line + "\n"},
      {"not Base64", "untrusted comment: k\n" + key_line.substr(0, 20) + "!!" + key_line.substr(22) + "\n"},
      {"too short", "untrusted comment: k\n" + key_line.substr(0, key_line.size() - 4) + "\n"},
      {"a signature file", good},
      {"another algorithm", "untrusted comment: k\nRkQ" + key_line.substr(3) + "\n"},
  };
  for (const auto& c : keys) EXPECT_FALSE(minisign::parse_public_key(c.text).ok()) << "key: " << c.name;

  // Copies the lines except the one at index, counted from 0. It relies on good ending in a line
  // feed: the last end + 1 is then good.size() and ends the loop.
  auto without_line = [&](int index) {
    std::string s;
    int i = 0;
    size_t start = 0;
    while (start < good.size()) {
      size_t end = good.find('\n', start);
      if (i++ != index) s += good.substr(start, end - start + 1);
      start = end + 1;
    }
    return s;
  };
  const Case sigs[] = {
      {"empty", ""},
      {"a public key", pub},
      {"no trusted comment", without_line(2)},
      {"no global signature", without_line(3)},
      {"no untrusted comment", without_line(0)},
      {"signature not Base64", [&] {
         std::string s = good;
         // The line feed's position plus 5 is the fifth character of the signature line.
         s[s.find('\n') + 5] = '*';
         return s;
       }()},
      {"unknown algorithm", [&] {
         std::string s = good;
         size_t at = s.find('\n') + 1;
         s.replace(at, 3, "RkQ");  // "FD"
         return s;
       }()},
  };
  for (const auto& c : sigs) EXPECT_FALSE(minisign::parse_signature(c.text).ok()) << "signature: " << c.name;
}

TEST(MinisignBase64, DecodesTheStandardAlphabetWithPadding) {
  const std::pair<const char*, const char*> good[] = {{"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"},
                                                      {"+/8=", "\xfb\xff"}};
  for (auto [in, out] : good) {
    auto r = minisign::base64_decode(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, out) << in;
  }
  // In order: missing padding, a lone character, the URL-safe alphabet, a trailing line feed, data
  // after padding, and characters outside the alphabet.
  for (const char* bad : {"YQ", "Y", "-_8=", "YWJj\n", "YQ==YQ==", "@@@@"})
    EXPECT_FALSE(minisign::base64_decode(bad).ok()) << bad;
}

}  // namespace
