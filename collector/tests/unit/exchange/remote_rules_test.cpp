// The pull task's pure rules: addresses, cookie, cursors, hex, reading a sync answer, messages.
#include <gtest/gtest.h>

#include "base/guard_hash.hpp"
#include "exchange/remote.hpp"
#include "store/store_test_util.hpp"

namespace {

// Blanks and tabs around the host go, and an IPv6 address gets brackets because its colons would
// otherwise run into the port. One that already has brackets does not get a second pair, and a
// zone such as %eth0 stays inside them.
TEST(RemoteRules, BaseAddress) {
  struct Case {
    std::string host;
    uint16_t port;
    std::string want;
  } cases[] = {
      {"10.44.0.1", 8780, "http://10.44.0.1:8780"},
      {"  kunde.example\t", 80, "http://kunde.example:80"},
      {"::1", 8780, "http://[::1]:8780"},
      {" fe80::1%eth0 ", 9, "http://[fe80::1%eth0]:9"},
      {"[::1]", 8780, "http://[::1]:8780"},
  };
  for (const auto& c : cases) {
    tunnel::IfaceConfig cfg;
    cfg.host = c.host;
    cfg.port = c.port;
    EXPECT_EQ(remote::base_address(cfg), c.want) << c.host;
  }
}

// The cookie is built from the password's hash, not from the password itself. Without a key the
// hash part is simply empty, so a cookie is still sent and not left out.
TEST(RemoteRules, CookieIsTheLoginCookieOfTheKey) {
  const std::string hash = guard::password_hash("geheim");
  EXPECT_EQ(remote::cookie(hash), "bv_auth=" + guard::sha_hex("qx-ticket:" + hash));
  EXPECT_EQ(remote::cookie(std::nullopt), "bv_auth=" + guard::sha_hex("qx-ticket:"));
}

// Digits are read in pairs from the left, and a bad pair is skipped whole: in "4g41" the 4 goes
// together with the g, and 41 gives 0x41. A sign is no digit, so "-1" yields nothing.
TEST(RemoteRules, Unhex) {
  struct Case {
    std::string text;
    knxip::Bytes want;
  } cases[] = {
      {"", {}},
      {"00ff80", {0x00, 0xff, 0x80}},
      {"ABcd", {0xab, 0xcd}},
      {"abc", {0xab}},         // the odd last digit is ignored
      {"zz41", {0x41}},        // a pair that is no hex is skipped
      {"4g41", {0x41}},
      {"-1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(remote::unhex(c.text), c.want) << c.text;
}

TEST(RemoteRules, MetaI64) {
  testutil::TempDir dir;
  auto path = (dir / "collector.db").string();
  // Has to run before store::open below creates the database, as it covers the path with no file
  // behind it.
  EXPECT_EQ(remote::meta_i64(path, "remote_tel"), 0) << "no database";
  auto db = store::open(path);
  ASSERT_TRUE(db.ok());
  struct Case {
    std::string value;
    int64_t want;
  } cases[] = {
      {"42", 42}, {"+42", 42}, {"-7", -7}, {"9223372036854775807", INT64_MAX}, {"", 0}, {" 42", 0},
      {"42x", 0}, {"+-1", 0},  {"1e3", 0}, {"9223372036854775808", 0},
  };
  // The whole text must be one decimal number that fits 64 bits, with at most one sign. Blanks,
  // trailing letters and overflow all give 0, the same result as a missing key, so a caller cannot
  // tell these apart from a stored 0.
  for (const auto& c : cases) {
    ASSERT_TRUE(store::set_meta(*db, "remote_tel", c.value).ok());
    EXPECT_EQ(remote::meta_i64(path, "remote_tel"), c.want) << '"' << c.value << '"';
  }
  EXPECT_EQ(remote::meta_i64(path, "remote_ev"), 0) << "missing key";
}

TEST(RemoteRules, ReadSyncAnswer) {
  // Each telegram row is an array read by position, twelve values long. The eighth is small and
  // the tenth is hop; both may be null, as in row 7, while row 8 carries 5 and 7. The unknown
  // member "other" does not spoil the answer.
  auto ok = remote::read_sync(
      R"({"epoch":"ab","ev":[[3,1700000000000000,"connect","Verbunden"]],"iface":{"host":"h","state":"connected"},)"
      R"("tel":[[7,1700000000000001,1,4353,2563,1,2,null,"01",null,0,"2900"],)"
      R"([8,1700000000000002,2,1,2,0,0,5,"",7,1,""]],"version":"0.1.44","other":1})");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  ASSERT_EQ(ok->tel.size(), 2u);
  EXPECT_EQ(ok->tel[0].id, 7);
  EXPECT_EQ(ok->tel[0].ts, 1700000000000001);
  EXPECT_EQ(ok->tel[0].src, 4353);
  EXPECT_FALSE(ok->tel[0].small);
  EXPECT_FALSE(ok->tel[0].hop);
  EXPECT_EQ(ok->tel[1].small, 5);
  EXPECT_EQ(ok->tel[1].hop, 7);
  ASSERT_EQ(ok->ev.size(), 1u);
  EXPECT_EQ(ok->ev[0].text, "Verbunden");
  EXPECT_EQ(ok->version, "0.1.44");
  EXPECT_EQ(ok->epoch, "ab");
  EXPECT_EQ(ok->iface["state"], "connected");

  // Only ev and tel are required. A missing version reads as empty text, a missing epoch as no
  // value and a missing iface as null, so callers have to cope with all three.
  auto old = remote::read_sync(R"({"ev":[],"tel":[]})");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->version, "");
  EXPECT_FALSE(old->epoch);
  EXPECT_TRUE(old->iface.is_null());

  // One bad row or value rejects the whole answer; no partial result comes back.
  const char* bad[] = {
      "",
      "garbage",
      "[]",
      R"({"tel":[]})",
      R"({"ev":[]})",
      R"({"ev":[],"tel":{}})",
      R"({"ev":[],"tel":[[1,2,3]]})",
      R"({"ev":[],"tel":[[1,2,256,1,2,1,2,null,"",null,0,""]]})",      // kind above 255
      R"({"ev":[],"tel":[[1,2,1,65536,2,1,2,null,"",null,0,""]]})",    // source above 65535
      R"({"ev":[],"tel":[[1,2,1,1,2,1,2,null,"",-1,0,""]]})",          // hop below 0
      R"({"ev":[],"tel":[[1,2,1,1,2,true,2,null,"",null,0,""]]})",     // group flag as boolean
      R"({"ev":[],"tel":[[1.5,2,1,1,2,1,2,null,"",null,0,""]]})",      // id not an integer
      R"({"ev":[],"tel":[[1,2,1,1,2,1,2,null,1,null,0,""]]})",         // payload not text
      R"({"ev":[[1,2,"connect"]],"tel":[]})",
      R"({"ev":[[1,2,"connect",5]],"tel":[]})",
      R"({"ev":[],"tel":[],"version":1})",
  };
  for (const char* b : bad) {
    auto r = remote::read_sync(b);
    EXPECT_FALSE(r.ok()) << b;
    if (!r.ok()) EXPECT_FALSE(r.error().message.empty()) << b;
  }
}

// Only "connected" counts as recording. "retrying" and "connecting" report an interruption, and
// everything else, including a null interface or a state that is not text, reads as no interface
// connected.
TEST(RemoteRules, ConnectedMessageFollowsTheCustomersInterface) {
  struct Case {
    nlohmann::json iface;
    std::string want;
  } cases[] = {
      {{{"state", "connected"}}, "Kunden-Collector 0.1.44: zeichnet auf"},
      {{{"state", "retrying"}},
       "Achtung: Kunden-Collector 0.1.44 erreicht seine KNX-Schnittstelle gerade nicht – Aufzeichnung unterbrochen"},
      {{{"state", "connecting"}},
       "Achtung: Kunden-Collector 0.1.44 erreicht seine KNX-Schnittstelle gerade nicht – Aufzeichnung unterbrochen"},
      {{{"state", "idle"}},
       "Achtung: Am Kunden-Collector 0.1.44 ist keine KNX-Schnittstelle verbunden – es wird nichts aufgezeichnet"},
      {nullptr,
       "Achtung: Am Kunden-Collector 0.1.44 ist keine KNX-Schnittstelle verbunden – es wird nichts aufgezeichnet"},
      {{{"state", 1}},
       "Achtung: Am Kunden-Collector 0.1.44 ist keine KNX-Schnittstelle verbunden – es wird nichts aufgezeichnet"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote::connected_message(c.iface, "0.1.44"), c.want) << c.iface;
}

TEST(RemoteRules, StatusChangesOnlyWhileOwned) {
  tunnel::SharedStatus st;
  tunnel::IfaceConfig cfg;
  cfg.host = " kunde ";
  cfg.port = 8780;
  // The number returned by claim marks the owner, and each set below has to present it.
  uint64_t gen = tunnel::claim(st);
  remote::Change c{remote::Change::connecting};
  // The change holds only a pointer, so cfg must outlive the call to set.
  c.cfg = &cfg;
  ASSERT_TRUE(remote::set(st, gen, c));
  EXPECT_EQ(st.s.state, "connecting");
  // The status shows the host as entered, blanks included; base_address is what trims it.
  EXPECT_EQ(st.s.host, " kunde ");
  EXPECT_EQ(st.s.mode, "collector");
  EXPECT_EQ(st.s.layer, "");
  remote::Change up{remote::Change::connected};
  up.now_ms = 5;
  up.received = 3;
  up.message = "m";
  remote::set(st, gen, up);
  // A repeated success moves last_rx_ms from 5 to 9 but leaves since_ms at 5, the start of the
  // connection.
  up.now_ms = 9;
  remote::set(st, gen, up);
  EXPECT_EQ(st.s.since_ms, 5) << "kept from the first success";
  EXPECT_EQ(st.s.last_rx_ms, 9);
  EXPECT_EQ(st.s.layer, "collector");
  remote::Change down{remote::Change::retrying};
  down.message = "HTTP 500";
  remote::set(st, gen, down);
  // The caller passes only "HTTP 500"; set adds the name in front and the retry notice behind.
  EXPECT_EQ(st.s.message, "Kunden-Collector HTTP 500 · neuer Versuch in 10 s");
  // Cleared on failure, so that the next success sets a new start time.
  EXPECT_EQ(st.s.since_ms, 0);
  remote::set(st, gen, {remote::Change::error});
  EXPECT_EQ(st.s.state, "error");
  EXPECT_EQ(st.s.message, "Kennwort für den Kunden-Collector stimmt nicht");
  // This last write still succeeds and gives up ownership, so the same number is refused
  // afterwards.
  ASSERT_TRUE(remote::set(st, gen, {remote::Change::idle}));
  EXPECT_EQ(st.s.state, "idle");
  EXPECT_EQ(st.s.host, "");
  EXPECT_FALSE(remote::set(st, gen, up)) << "a task that went idle never writes again";
  EXPECT_EQ(st.s.state, "idle");
}

}  // namespace
