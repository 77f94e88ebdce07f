// The capture client's pure rules and records: back-off series, sleep test, advice texts,
// local address lookup, interface settings and the connection status.
#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "http/rt.hpp"
#include "knx/tunnel.hpp"

using namespace std::chrono_literals;
using tunnel::ms;

namespace {

// Returns the waits, in whole seconds, of n failed attempts in a row. Each call's `after` becomes
// the next call's `cur`, as a caller of next_backoff must chain them. Only the first step can
// count as the loss of an established connection; the later ones are failed attempts to get it
// back.
std::vector<int64_t> series(bool first_connected, int n) {
  tunnel::Timings t;
  std::vector<int64_t> out;
  ms cur = t.backoff_first;
  for (int i = 0; i < n; ++i) {
    auto b = tunnel::next_backoff(t, cur, i == 0 && first_connected);
    // The cast cuts off fractions, so a wait below one second would show as 0.
    out.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.wait).count());
    cur = b.after;
  }
  return out;
}

TEST(TunnelBackoff, NeverConnectedDoublesUpToSixtySeconds) {
  // Doubling 32 would give 64, so the limit of 60 takes over and then holds for every later wait.
  EXPECT_EQ(series(false, 8), (std::vector<int64_t>{2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST(TunnelBackoff, BrokenConnectionRetriesAfterOneSecondThenDoubles) {
  EXPECT_EQ(series(true, 4), (std::vector<int64_t>{1, 2, 4, 8}));
  tunnel::Timings t;
  // The 60 s passed in is where a long row of failures would stand; the connected flag overrides
  // it.
  EXPECT_EQ(tunnel::next_backoff(t, 60s, true).wait, 1s) << "an established connection restarts the series";
}

// Router warnings at times given in seconds from the first: what is written, and when.
TEST(RoutingNoticeGate, OneEventPerPeriodWithTheCountsBetweenSummed) {
  using tp = tunnel::NoticeGate::time_point;
  struct Step {
    char what;       // 'r' report, 'd' due (tick), 'f' flush (end of connection)
    int at_s;
    uint64_t count;  // of a report
    // Empty means that no event is written, which is different from 0: that is an event for a
    // warning that carried no count.
    std::optional<uint64_t> written;
  };
  // The rows run in order against one gate, so each depends on those before it. The 9 and 1 held
  // after the first report leave as 10 at 60 s, and the next period runs from there: 119 is 59 s
  // later and too early, 121 is late enough. The flush at 302 does not open a period: the report
  // at 304 is due at 360, which is 60 s after the 4 written at 300 but only 58 s after the flush.
  const Step steps[] = {
      {'r', 0, 3, 3},              // the first goes out at once
      {'r', 1, 9, std::nullopt},   // held ...
      {'r', 30, 1, std::nullopt},  // ... and summed
      {'d', 59, 0, std::nullopt},  // the period has not passed
      {'d', 60, 0, 10},            // the sum, which opens the next period
      {'r', 61, 2, std::nullopt},
      {'d', 119, 0, std::nullopt},
      {'d', 121, 0, 2},
      {'d', 300, 0, std::nullopt},  // nothing held: nothing to write
      {'r', 300, 4, 4},             // a quiet period has passed: at once again
      {'r', 301, 5, std::nullopt},
      {'f', 302, 0, 5},             // the end of the connection writes what is held
      {'f', 303, 0, std::nullopt},
      {'r', 304, 0, std::nullopt},  // still inside the period of the 4
      {'d', 360, 0, 0},             // a warning without a count is still one warning
  };
  tunnel::NoticeGate gate(60s);
  // The gate takes the time as an argument, so the whole five-minute sequence runs without
  // waiting.
  const tp t0{};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(1, s.what) + " at " + std::to_string(s.at_s) + " s");
    const tp now = t0 + std::chrono::seconds(s.at_s);
    std::optional<uint64_t> got = s.what == 'r' ? gate.report(now, s.count) : s.what == 'd' ? gate.due(now) : gate.flush();
    EXPECT_EQ(got, s.written);
  }
}

TEST(TunnelSleepTest, OnlyStepsBeyondTheGapCount) {
  tunnel::Timings t;
  // Steps are in microseconds and the limit itself does not count: exactly 20 s gives nothing, one
  // microsecond more gives 20 because the result is cut to whole seconds. A clock set back gives
  // nothing, however large the step.
  EXPECT_EQ(tunnel::slept_seconds(t, 20'000'000), std::nullopt);
  EXPECT_EQ(tunnel::slept_seconds(t, 20'000'001), 20);
  EXPECT_EQ(tunnel::slept_seconds(t, 90'400'000), 90);
  EXPECT_EQ(tunnel::slept_seconds(t, -5'000'000'000), std::nullopt);
}

TEST(TunnelFriendly, OperatingSystemErrorsGetAdviceOwnTextsStay) {
  const std::string access =
      "Kein Zugriff aufs lokale Netz – bitte die Firewall prüfen: sie muss dem Busvane Collector UDP zur "
      "KNX-Schnittstelle erlauben";
  const std::vector<std::pair<int, std::string>> cases{
      {EACCES, access},
      {EPERM, access},
      {EHOSTUNREACH, access},
      {EPIPE, access},
      {ENETUNREACH, "Netz nicht erreichbar – ist der Rechner mit dem Netzwerk verbunden?"},
      {EADDRINUSE, "Port 3671 ist auf diesem Rechner schon belegt – läuft ein anderes KNX-Programm (z. B. ETS)?"},
      {EADDRNOTAVAIL, "Der Rechner hat noch keine Netzwerkadresse – Netzwerkverbindung prüfen"},
      {ECONNREFUSED, "os text"},
      {0, "os text"},
  };
  // ECONNREFUSED has no advice of its own and 0 means no system error; both keep the text they
  // came with.
  for (const auto& [err, want] : cases) EXPECT_EQ(tunnel::friendly({"os text", err}), want) << err;
}

TEST(TunnelLocalIp, LoopbackIsReachedFromLoopbackOtherTextsGiveNothing) {
  rt::start();
  EXPECT_EQ(tunnel::local_ip_for("127.0.0.1"), "127.0.0.1");
  // The lookup accepts only a complete dotted IPv4 address. It neither resolves names nor trims,
  // so a caller must remove blanks first; the trailing blank in the third text is enough for a
  // refusal.
  for (const char* bad : {"", "knx.local", "127.0.0.1 ", "1.2.3", "::1", "300.1.1.1"})
    EXPECT_EQ(tunnel::local_ip_for(bad), std::nullopt) << bad;
}

TEST(TunnelIfaceConfig, TextFormKeepsFieldOrderAndReadsBack) {
  tunnel::IfaceConfig c{"192.168.1.20", 3671, "busmon", std::nullopt};
  // A missing key is left out, not written as null. The comparison is on the exact text, so a
  // changed member order fails here too.
  EXPECT_EQ(c.to_json_text(), R"({"host":"192.168.1.20","port":3671,"mode":"busmon"})");
  c.key = "abc";
  c.mode = "collector";
  EXPECT_EQ(c.to_json_text(), R"({"host":"192.168.1.20","port":3671,"mode":"collector","key":"abc"})");
  auto back = tunnel::IfaceConfig::from_json(c.to_json_text());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::make_tuple(back->host, back->port, back->mode, back->key),
            std::make_tuple(c.host, c.port, c.mode, c.key));
}

TEST(TunnelIfaceConfig, ReadingDefaultsAndRefusals) {
  // Only the host is required. A null key reads like a missing one, and unknown members are
  // skipped whatever their type.
  auto d = tunnel::IfaceConfig::from_json(R"({"host":"10.0.0.5","key":null,"other":[1]})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::make_tuple(d->port, d->mode, d->key.has_value()), std::make_tuple(uint16_t(3671), std::string("busmon"), false));
  // A repeated member is refused instead of letting one of the two win, and numbers in quotes are
  // not converted. Port 70000 must be caught before narrowing, since 16 bits would turn it into
  // 4464.
  for (const char* bad : {R"({"port":3671})", R"({"host":"a","host":"b"})", R"({"host":1})",
                          R"({"host":"a","port":"3671"})", R"({"host":"a","port":70000})",
                          R"({"host":"a","mode":2})", R"({"host":"a","key":5})", "[]", "{"})
    EXPECT_FALSE(tunnel::IfaceConfig::from_json(bad).ok()) << bad;
}

TEST(TunnelConnStatus, JsonHasTwelveMembersInKeyOrder) {
  tunnel::ConnStatus s;
  s.state = "connected";
  s.channel = 7;
  s.received = 3;
  s.since_ms = 1.5;
  const nlohmann::json j = s.to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // This nlohmann::json object sorts its members by name, so this comparison pins the set of
  // names; the text below also pins the values and shows that unset fields appear as 0 or empty
  // text instead of being left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"attempts", "channel", "host", "last_rx_ms", "layer", "message", "mode",
                                            "port", "received", "since_ms", "state", "tunnel_pa"}));
  EXPECT_EQ(s.to_json().dump(), R"({"attempts":0,"channel":7,"host":"","last_rx_ms":0.0,"layer":"","message":"","mode":"","port":0,"received":3,"since_ms":1.5,"state":"connected","tunnel_pa":""})");
}

TEST(TunnelStatusOwner, OnlyTheCurrentGenerationWritesAndReleaseEndsIt) {
  tunnel::SharedStatus st;
  const uint64_t a = tunnel::claim(st);
  EXPECT_TRUE(tunnel::set_owned(st, a, [](tunnel::ConnStatus& s) { s.state = "connecting"; }));
  // Release makes the last write of its generation and ends it in one call, so the same number is
  // refused from here on, even though nobody else has claimed the record yet.
  EXPECT_TRUE(tunnel::release(st, a, [](tunnel::ConnStatus& s) { s.state = "idle"; }));
  EXPECT_FALSE(tunnel::set_owned(st, a, [](tunnel::ConnStatus& s) { s.state = "connected"; }));
  const uint64_t b = tunnel::claim(st);
  // The refused release must neither write "x" nor end the claim of b; the next two lines would
  // fail if it did.
  EXPECT_FALSE(tunnel::release(st, a, [](tunnel::ConnStatus& s) { s.state = "x"; }));
  EXPECT_TRUE(tunnel::set_owned(st, b, [](tunnel::ConnStatus& s) { s.state = "retrying"; }));
  EXPECT_EQ(st.clone().state, "retrying");
}

}  // namespace
