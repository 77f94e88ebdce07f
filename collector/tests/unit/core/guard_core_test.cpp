// The pieces the guard decides from: hashes, cookie check, access-hash sources, peer classes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.hpp"
#include "core/flags.hpp"
#include "core/guard_core.hpp"
#include "core/guard_test_util.hpp"

namespace {
using namespace guard_test;

// Two known digests pin sha_hex, and the other forms are then expressed through it. They build on
// each other: the password gives the hash, the hash gives the token, and the token goes into the
// cookie. Changing either prefix would invalidate stored hashes or cookies already handed out.
// Max-Age is 365 days of 86400 seconds.
TEST(GuardHash, Sha256HexAndDerivedForms) {
  EXPECT_EQ(guard::sha_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(guard::sha_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(guard::sha_hex("ä"), guard::sha_hex("\xc3\xa4"));  // the UTF-8 bytes
  EXPECT_EQ(guard::password_hash("geheim"), guard::sha_hex("qx-portal:geheim"));
  const std::string h = guard::password_hash("geheim");
  EXPECT_EQ(guard::login_token(h), guard::sha_hex("qx-ticket:" + h));
  EXPECT_EQ(guard::login_cookie(h),
            "bv_auth=" + guard::login_token(h) + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
}

// Header names match in any case and several Cookie headers are searched. Within one header the
// pairs are split at semicolons only and blanks around them are dropped. The cookie's name and
// token must match exactly, so the same token in upper-case hex fails.
TEST(GuardCookie, TableOfCookieHeaders) {
  const std::string hash = guard::password_hash("geheim");
  const std::string pair = "bv_auth=" + guard::login_token(hash);
  std::string upper = pair;
  // Starts at 8, the length of "bv_auth=", so only the token changes and the name still matches.
  for (size_t i = 8; i < upper.size(); ++i) upper[i] = char(std::toupper(static_cast<unsigned char>(upper[i])));
  const guard::AccessHash set{guard::AccessHash::set, hash};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    // A control or non-ASCII byte spoils its whole header, even if the pair before it is right.
    // Another Cookie header in the same request still counts.
    bool ok;
  } cases[] = {
      {"alone", {{"Cookie", pair}}, true},
      {"among others with blanks", {{"cookie", "a=1;  " + pair + "\t ; b=2"}}, true},
      {"in a second Cookie header", {{"Cookie", "a=1"}, {"COOKIE", "x=y; " + pair}}, true},
      {"upper-case hex", {{"Cookie", upper}}, false},
      {"other name", {{"Cookie", "bv_auth2=" + guard::login_token(hash)}}, false},
      {"token of another hash", {{"Cookie", "bv_auth=" + guard::login_token(guard::password_hash("x"))}}, false},
      {"not a cookie header", {{"X-Cookie", pair}}, false},
      {"header with a non-ASCII byte", {{"Cookie", pair + "; n=\xc3\xa4"}}, false},
      {"bad header, good second one", {{"Cookie", pair + "\x01"}, {"Cookie", pair}}, true},
      {"no header", {}, false},
      {"value split by comma only", {{"Cookie", "a=1, " + pair}}, false},
  };
  for (const auto& c : cases) {
    http::Request r;
    for (const auto& [k, v] : c.headers) r.headers.push_back({k, v});
    EXPECT_EQ(guard::has_auth(r, set), c.ok) << c.what;
  }
  // A locked or absent hash is matched by no cookie.
  http::Request r;
  r.headers.push_back({"Cookie", pair});
  EXPECT_FALSE(guard::has_auth(r, {guard::AccessHash::locked, {}}));
  EXPECT_FALSE(guard::has_auth(r, {guard::AccessHash::none, {}}));
}

// Replaces any earlier content, so a test can write the same file again and again. Binary mode
// keeps the bytes exactly as given.
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(GuardAccessHash, SourcesInOrder) {
  MainDb m;
  const auto options = m.dir / "options.json";
  EXPECT_EQ(guard::access_hash(m.path).kind, guard::AccessHash::none);  // no row
  m.set("access_pw", "");
  EXPECT_EQ(guard::access_hash(m.path).kind, guard::AccessHash::none);  // empty row
  m.set("access_pw", "stored-hash");
  auto h = guard::access_hash(m.path);
  EXPECT_EQ(h.kind, guard::AccessHash::set);
  EXPECT_EQ(h.hash, "stored-hash");  // taken unchanged

  // Options files that fall through to the stored hash.
  for (const char* text : {"", "not json", "[1]", "{}", R"({"password": 5})", R"({"password": ""})",
                           R"({"password": null})"}) {
    write(options, text);
    // The row is still set from above, so a file without a usable password must neither hide it
    // nor count as an empty password.
    EXPECT_EQ(guard::access_hash(m.path).hash, "stored-hash") << text;
    EXPECT_FALSE(guard::options_password()) << text;
  }
  write(options, R"({"password": "aus-optionen", "other": 1})");
  EXPECT_EQ(guard::access_hash(m.path).hash, guard::password_hash("aus-optionen"));

  // BV_PASSWORD beats both; empty or invalid UTF-8 counts as unset.
  {
    ScopedEnv e("BV_PASSWORD", "aus-env");
    EXPECT_EQ(guard::access_hash(m.path).hash, guard::password_hash("aus-env"));
    EXPECT_TRUE(guard::password_fixed());
  }
  // options.json still holds its password here, so that one applies. password_fixed() stays false
  // all the same: it speaks for the environment variable and not for the options file.
  for (const char* unset : {"", "\xff\xfe"}) {
    ScopedEnv e("BV_PASSWORD", unset);
    EXPECT_EQ(guard::access_hash(m.path).hash, guard::password_hash("aus-optionen"));
    EXPECT_FALSE(guard::password_fixed());
  }
}

// A database that cannot be read is not the same as one without a password. The result is
// "locked", which counts as in force although no cookie can match it, so losing the file does not
// open the access.
TEST(GuardAccessHash, UnreadableMainDatabaseLocks) {
  MainDb m;
  EXPECT_EQ(guard::access_hash((m.dir / "missing.db").string()).kind, guard::AccessHash::locked);
  // A file that exists but holds no database, in contrast to the missing one above.
  write(m.dir / "garbage.db", std::string(4096, 'x'));
  EXPECT_EQ(guard::access_hash((m.dir / "garbage.db").string()).kind, guard::AccessHash::locked);
  EXPECT_TRUE(guard::access_hash((m.dir / "garbage.db").string()).in_force());
}

// One address with the classes expected for it; the two tests below share the table.
struct PeerCase {
  const char* ip;
  bool loopback;
  bool local_network;
};

// IPv4-mapped forms cannot arrive over the IPv4 listener; they are classed here.
const PeerCase kPeers[] = {
    {"127.0.0.1", true, false},       {"127.255.255.254", true, false}, {"126.255.255.255", false, false},
    {"10.0.0.1", false, true},        {"10.255.255.255", false, true},  {"11.0.0.1", false, false},
    {"172.15.255.255", false, false}, {"172.16.0.0", false, true},      {"172.31.255.255", false, true},
    {"172.32.0.1", false, false},     {"192.168.1.20", false, true},    {"192.169.0.1", false, false},
    {"169.254.3.4", false, true},     {"169.255.0.1", false, false},    {"8.8.8.8", false, false},
    {"::1", true, false},             {"::", false, false},             {"::2", false, false},
    {"fc00::1", false, true},         {"fdff::1", false, true},         {"fe00::1", false, false},
    {"fe80::1", false, true},         {"febf::1", false, true},         {"fec0::1", false, false},
    {"2001:db8::1", false, false},    {"::ffff:10.1.2.3", false, true}, {"::ffff:172.20.0.1", false, true},
    {"::ffff:192.168.0.1", false, true}, {"::ffff:127.0.0.1", false, true},
    {"::ffff:169.254.1.1", false, false}, {"::ffff:8.8.8.8", false, false},
    {"::ffff:172.32.0.1", false, false}, {"::10.0.0.1", false, false},  // IPv4-compatible, not mapped
    {"64:ff9b::10.0.0.1", false, false},
};

// Without headless mode "local" means loopback and nothing more. Both switches are set explicitly,
// because a variable from outside or a flag left by another test would change the answers.
TEST(GuardPeers, ClassesAndLocalOnly) {
  ScopedEnv no_headless("BV_HEADLESS", std::nullopt);
  flags::SERVER_MODE = false;
  for (const auto& c : kPeers) {
    auto p = peer(c.ip);
    EXPECT_EQ(guard::is_loopback(p), c.loopback) << c.ip;
    EXPECT_EQ(guard::is_private(p), c.local_network) << c.ip;
    EXPECT_EQ(guard::is_local(p), c.loopback) << c.ip;
    // local_only returns the refusal itself, so a value means "refused" and an empty result means
    // "go on".
    EXPECT_EQ(guard::local_only(p).has_value(), !c.loopback) << c.ip;
  }
  auto refusal = guard::local_only(peer("192.168.1.20"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 403);
  EXPECT_EQ(refusal->body, R"({"error":"Nur am Rechner des Collectors selbst möglich"})");
}

// Either switch is enough: the flag, or BV_HEADLESS being exactly "1". Values such as " 1" and
// "true" do not count.
TEST(GuardPeers, HeadlessWidensLocalToTheLocalNetwork) {
  struct Mode {
    std::optional<std::string> env;
    bool server_mode;
    bool headless;
  } modes[] = {
      {"1", false, true}, {std::nullopt, true, true}, {"0", false, false},
      {" 1", false, false}, {"true", false, false}, {std::nullopt, false, false},
  };
  for (const auto& m : modes) {
    ScopedEnv e("BV_HEADLESS", m.env);
    flags::SERVER_MODE = m.server_mode;
    EXPECT_EQ(guard::headless(), m.headless) << m.env.value_or("unset") << " " << m.server_mode;
    for (const auto& c : kPeers) {
      bool local = c.loopback || (m.headless && c.local_network);
      EXPECT_EQ(guard::is_local(peer(c.ip)), local) << c.ip;
      EXPECT_EQ(guard::local_only(peer(c.ip)).has_value(), !local) << c.ip;
    }
  }
  // The flag is global and outlives the test, so it is put back whatever the last row left in it.
  flags::SERVER_MODE = false;
}

// Two ways lead to a yes: a local peer, or a valid cookie once a password is set. The same
// requests are repeated while first the password and then headless mode are added.
TEST(GuardPeers, AdminOk) {
  MainDb m;
  ScopedEnv no_headless("BV_HEADLESS", std::nullopt);
  flags::SERVER_MODE = false;
  const std::string cookie = "bv_auth=" + guard::login_token(guard::password_hash("geheim"));
  auto ok = [&](const char* ip, bool with_cookie) {
    auto r = request("POST", "/api/self-update", {}, ip);
    if (with_cookie) r.headers.push_back({"Cookie", cookie});
    return guard::admin_ok(m.path, r);
  };
  // No password: only local peers.
  EXPECT_TRUE(ok("127.0.0.2", false));
  // The cookie is well formed, but without a stored password there is nothing it could match.
  EXPECT_FALSE(ok("192.168.1.20", true));
  m.set("access_pw", guard::password_hash("geheim"));
  EXPECT_TRUE(ok("192.168.1.20", true));
  EXPECT_TRUE(ok("8.8.8.8", true));
  EXPECT_FALSE(ok("8.8.8.8", false));
  ScopedEnv headless("BV_HEADLESS", "1");
  // Headless mode makes this peer local, so it needs no cookie although a password is set. The
  // public address below still does.
  EXPECT_TRUE(ok("192.168.1.20", false));
  EXPECT_FALSE(ok("8.8.8.8", false));
}

// The minimum is six characters, counted after trimming and as characters, not bytes: "äöüßé" has
// ten bytes but is too short. Blanks inside count, so " 123 456 " leaves seven characters.
TEST(GuardPassword, TrimAndLength) {
  struct Case {
    const char* in;
    const char* trimmed;
    // False for an empty password: that is a case of its own and not a short one.
    bool too_short;
  } cases[] = {
      {"", "", false},
      {"   \t\n", "", false},
      {"\xe3\x80\x80 \xc2\xa0", "", false},  // ideographic and no-break spaces
      {"12345", "12345", true},
      {"  12345  ", "12345", true},
      {"123456", "123456", false},
      {" 123 456 ", "123 456", false},
      {"äöüßé", "äöüßé", true},           // five characters, ten bytes
      {"äöüßéñ", "äöüßéñ", false},
      {"\xe2\x80\x83pass wort\xe2\x80\xa9", "pass wort", false},  // em space, paragraph separator
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b", true},  // zero-width space is no white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(guard::too_short(text::trim(c.in)), c.too_short) << c.in;
  }
}

}  // namespace
