// The capture client's tunnelling connection against a server played by the test on loopback:
// connect and fall-back, acknowledgements and sequence numbers, heartbeat, disconnects, stop.
#include <gtest/gtest.h>

#include "knx/tunnel_test_peer.hpp"

using namespace tunnel_test;
using tunnel::ConnStatus;

namespace {

// Joins one played server with one capture task, fresh for each test. Datagrams go between the
// task and `peer`, while results come back through `h`: the shared status for the current state,
// and the queue of items for events, telegrams and bus acknowledgements. `peer` must stay declared
// before `h`: members are destroyed in reverse order, so the harness stops the task and waits for
// it while the server's socket is still open.
struct TunnelSession : ::testing::Test {
  Peer peer;
  Harness h;
  // Read by connect() when the task starts, so a test that needs another text must set it before
  // that.
  std::string host = "127.0.0.1";

  // Starts the task and accepts its first connection; returns the layer byte it asked for.
  uint8_t connect(const std::string& mode = "busmon") {
    h.start(host, peer.port(), mode);
    const uint8_t layer = peer.accept();
    // Sending the answer does not mean the task has handled it, so tests go on only once the
    // status says connected. EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(h.status_until(connected));
    return layer;
  }
};

// One configured mode with the layer byte expected in the request, the layer name in the status
// and the layer name in the event text.
struct ModeCase {
  std::string mode;
  uint8_t layer;
  std::string name;
  std::string event_layer;
};

class TunnelModes : public TunnelSession, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(TunnelModes, ConnectsWithTheLayerOfItsModeAndReportsIt) {
  const ModeCase& c = GetParam();
  EXPECT_EQ(connect(c.mode), c.layer);
  ConnStatus s = h.status->clone();
  EXPECT_EQ(s.mode, c.mode);
  EXPECT_EQ(s.layer, c.name);
  EXPECT_EQ(s.channel, 7);
  EXPECT_EQ(s.tunnel_pa, "1.1.250");
  EXPECT_EQ(s.attempts, 1u);
  EXPECT_EQ(s.message, "");
  EXPECT_GT(s.since_ms, 0);
  EXPECT_EQ(h.event("connect"), "Verbunden mit 127.0.0.1:" + std::to_string(peer.port()) + " (" +
                                    c.event_layer + ") · Tunneladresse 1.1.250");
}

// The last case has a mode text that is not known: it is treated as busmonitor, but the status
// repeats it exactly as configured.
INSTANTIATE_TEST_SUITE_P(Modes, TunnelModes,
                         ::testing::Values(ModeCase{"tunnel", 0x02, "linklayer", "Link-Layer"},
                                           ModeCase{"busmon", 0x80, "busmon", "Busmonitor"},
                                           ModeCase{"Busmon?", 0x80, "busmon", "Busmonitor"}));

TEST_F(TunnelSession, ConnectRequestAnnouncesTheSocketItIsSentFrom) {
  h.start(host, peer.port());
  auto d = peer.control.expect(knxip::CONNECT_REQUEST);
  ASSERT_TRUE(d);
  // The expected request is built from the sender address the server saw, so the client has to
  // know its real local address and port before it sends.
  EXPECT_EQ(d->bytes, knxip::connect_request(d->from.endpoint(), knxip::LAYER_BUSMONITOR));
}

TEST_F(TunnelSession, RefusedBusmonitorFallsBackToLinkLayerForTheRestOfTheTask) {
  h.start(host, peer.port());
  ASSERT_EQ(peer.await_connect(), knxip::LAYER_BUSMONITOR);
  // Kept as a copy because await_connect() overwrites `client` with the sender of each new
  // request.
  const Addr first = peer.client;
  // Only this refusal leads to a second request on the spot; the one with 0x24 in a later test
  // ends the attempt and goes through the back-off.
  peer.answer_connect(0x29);
  ASSERT_EQ(peer.await_connect(), knxip::LAYER_LINK);
  EXPECT_EQ(peer.client, first) << "the fall-back uses the same socket";
  peer.answer_connect(0);
  ASSERT_TRUE(h.status_until(connected));
  ConnStatus s = h.status->clone();
  EXPECT_EQ(std::make_pair(s.mode, s.layer), std::make_pair(std::string("busmon"), std::string("linklayer")));
  EXPECT_EQ(h.event("info"), "127.0.0.1: Busmonitor nicht unterstützt (Tunnel-Schicht nicht unterstützt), "
                             "verwende Link-Layer-Tunnel");

  // A later connection of the same task asks for the link layer at once.
  peer.control.send(knxip::frame(knxip::DISCONNECT_REQUEST, Bytes{7, 0}), peer.client);
  EXPECT_EQ(peer.await_connect(), knxip::LAYER_LINK);
  // The new request is still unanswered here, so its own connect event cannot be in the list yet.
  EXPECT_EQ(h.events().size(), 3u);  // info, connect, disconnect — no second info
}

TEST_F(TunnelSession, StatusZeroWithoutTunnelAddressIsAccepted) {
  h.start(host, peer.port());
  ASSERT_TRUE(peer.await_connect());
  // The answer carries status and data endpoint but no address block. The connection still counts,
  // the status keeps an empty address and the event drops that part of its text.
  peer.answer_connect(0, std::nullopt);
  ASSERT_TRUE(h.status_until(connected));
  EXPECT_EQ(h.status->clone().tunnel_pa, "");
  EXPECT_EQ(h.event("connect"), "Verbunden mit 127.0.0.1:" + std::to_string(peer.port()) + " (Busmonitor)");
}

TEST_F(TunnelSession, RejectionIsReportedAndRetried) {
  h.start(host, peer.port());
  ASSERT_TRUE(peer.await_connect());
  peer.answer_connect(0x24);
  ASSERT_TRUE(peer.await_connect()) << "a new attempt follows the back-off";
  EXPECT_EQ(h.event("disconnect"), "127.0.0.1 – Verbindung abgelehnt: Keine freien Tunnel mehr (alle belegt) (0x24)");
  // The second attempt is under way but unanswered, so the status still shows the state and
  // message of the first failure. The wait of 30 ms set by the harness is shown in whole seconds,
  // hence "0 s".
  ASSERT_TRUE(h.status_until([](const ConnStatus& s) { return s.attempts == 2; }));
  ConnStatus s = h.status->clone();
  EXPECT_EQ(s.state, "retrying");
  EXPECT_EQ(s.message, "Verbindung abgelehnt: Keine freien Tunnel mehr (alle belegt) (0x24) · neuer Versuch in 0 s");
}

TEST_F(TunnelSession, SilentInterfaceTimesOut) {
  h.start(host, peer.port());
  ASSERT_TRUE(peer.await_connect());
  // The harness shortens the wait for the connect answer to 400 ms, so this event arrives well
  // inside the default limit of 5 s.
  EXPECT_EQ(h.event("disconnect"),
            "127.0.0.1 – Keine Antwort von 127.0.0.1:" + std::to_string(peer.port()) + " (Zeitüberschreitung)");
}

TEST_F(TunnelSession, RepeatedSequenceIsAcknowledgedAndDroppedForeignChannelIsIgnored) {
  connect();
  const uint16_t ga = *knxip::parse_ga("1/2/3");
  // A repetition means that the server missed the acknowledgement, so it must be acknowledged
  // again or the server would keep repeating, but it must not be recorded twice. A jump from 0 to
  // 5 is taken as new data.
  peer.tunnel(group_write(ga, 1), 0);
  peer.tunnel(group_write(ga, 1), 0);    // repetition
  peer.tunnel(group_write(ga, 2), 5);    // jump: accepted
  peer.tunnel(group_write(ga, 3), 6, 9); // another channel
  // Reading goes on until 300 ms pass without another acknowledgement, which also shows that the
  // frame for channel 9 got none. Other datagrams arriving meanwhile are set aside by expect().
  std::vector<std::pair<uint8_t, uint8_t>> acks;
  while (auto a = peer.ack(300ms)) acks.emplace_back(a->channel, a->seq);
  EXPECT_EQ(acks, (std::vector<std::pair<uint8_t, uint8_t>>{{7, 0}, {7, 0}, {7, 5}}));
  ASSERT_TRUE(h.status_until([](const ConnStatus& s) { return s.received == 2; }));
  auto tels = h.telegrams();
  ASSERT_EQ(tels.size(), 2u);
  EXPECT_EQ(tels[0].small, 1);
  EXPECT_EQ(tels[1].small, 2);
  EXPECT_EQ(tels[1].src, 0x1105);
  EXPECT_EQ(tels[1].dst, ga);
  // The hop count sits in bits 4 to 6 of the second control byte: 0xE0 holds 110 there, which is
  // 6.
  EXPECT_EQ(tels[1].hops, 6);
  EXPECT_GT(h.status->clone().last_rx_ms, 0);
}

TEST_F(TunnelSession, ConfirmationsAreDroppedBusAcknowledgementsAreCounted) {
  connect();
  // A confirmation has the same layout as a received group write and differs only in its message
  // code; if it were let through, a telegram would be recorded with the value 1.
  peer.tunnel(group_write(0x0A03, 1, knxip::L_DATA_CON));
  for (uint8_t b : {0xCC, 0x0C, 0xC0}) peer.tunnel(bus_ack(b));
  // Sent last, so once this write is counted the frames before it have been handled as well.
  peer.tunnel(group_write(0x0A03, 2));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer.ack()) << "every frame is acknowledged";
  ASSERT_TRUE(h.status_until([](const ConnStatus& s) { return s.received == 1; }));
  // The bytes 0xCC, 0x0C and 0xC0 arrive as the codes 0, 1 and 2. They are items of their own and
  // do not raise `received`, which stays at 1.
  EXPECT_EQ(h.acks(), (std::vector<uint8_t>{0, 1, 2}));
  ASSERT_EQ(h.telegrams().size(), 1u);
  EXPECT_EQ(h.telegrams()[0].small, 2);
}

TEST_F(TunnelSession, SeparateDataEndpointGetsTheAcknowledgementsControlGetsTheHeartbeat) {
  // Has to exist before connect(), because the connect answer announces the endpoint of data().
  // From then on ack() listens only on this socket, so an acknowledgement sent to the control
  // socket would not be found.
  peer.data_sock.emplace();
  connect();
  const uint8_t s = peer.tunnel(group_write(0x0A03, 1));
  auto a = peer.ack();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->seq, s);
  ASSERT_TRUE(peer.control.expect(knxip::CONNECTIONSTATE_REQUEST));
  ASSERT_TRUE(h.status_until([](const ConnStatus& st) { return st.received == 1; }));
}

TEST_F(TunnelSession, NatAnswerSendsAcknowledgementsToTheAnsweringSocket) {
  h.start(host, peer.port());
  ASSERT_TRUE(peer.await_connect());
  // A default-constructed endpoint is announced instead of the server's own, so the client has to
  // fall back on the address the answer came from. With no separate data socket, ack() listens
  // exactly there.
  peer.answer_connect(0, 0x11FA, knxip::Endpoint{});
  ASSERT_TRUE(h.status_until(connected));
  peer.tunnel(group_write(0x0A03, 1));
  EXPECT_TRUE(peer.ack());
}

TEST_F(TunnelSession, MalformedDatagramsAreIgnored) {
  connect();
  const Addr to = peer.client;
  // The fourth and fifth entries name channel 7 and sequence 0. If either were accepted, the
  // proper frame sent afterwards, also with sequence 0, would be dropped as a repetition and
  // `received` would stay at 0. The two short control messages must not end the connection either,
  // which the unchanged attempt count confirms.
  for (const Bytes& junk : {Bytes{}, Bytes{0x06}, Bytes{0x06, 0x10, 0x04, 0x20, 0x00},
                            Bytes{0x06, 0x10, 0x04, 0x20, 0x00, 0x40, 0x04, 0x07, 0x00, 0x00},  // length lies
                            Bytes{0x06, 0x10, 0x04, 0x20, 0x00, 0x09, 0x04, 0x07, 0x00},        // below 10
                            Bytes{0x06, 0x10, 0x02, 0x09, 0x00, 0x06},                          // no channel
                            Bytes{0x06, 0x10, 0x02, 0x08, 0x00, 0x07, 0x07},                    // below 8
                            Bytes(1500, 0x06)})
    peer.control.send(junk, to);
  peer.tunnel(group_write(0x0A03, 1));
  ASSERT_TRUE(peer.ack());
  ASSERT_TRUE(h.status_until([](const ConnStatus& s) { return s.received == 1; }));
  EXPECT_EQ(h.status->clone().state, "connected");
  EXPECT_EQ(h.status->clone().attempts, 1u);
}

TEST_F(TunnelSession, UnansweredHeartbeatIsSentThreeTimesThenTheConnectionEnds) {
  connect();
  for (int i = 0; i < 3; ++i) {
    auto d = peer.control.expect(knxip::CONNECTIONSTATE_REQUEST);
    ASSERT_TRUE(d) << i;
    // The frame header takes six bytes, so byte 6 is the first of the body: the channel.
    EXPECT_EQ(d->bytes[6], 7);
  }
  ASSERT_TRUE(peer.await_connect());
  EXPECT_EQ(h.event("disconnect"), "127.0.0.1 – Keine Lebenszeichen mehr von der Schnittstelle");
  // A disconnect request sent before the new attempt would have been set aside here; the client
  // gives up a silent server without one.
  EXPECT_EQ(peer.control.skipped.size(), 0u) << "nothing but the heartbeat before the new attempt";
}

TEST_F(TunnelSession, AnsweredHeartbeatKeepsTheConnection) {
  connect();
  // Four rounds are one more than the number of unanswered requests that ends a connection, so
  // answers that were not recognised would show as a second attempt.
  for (int i = 0; i < 4; ++i) {
    auto d = peer.control.expect(knxip::CONNECTIONSTATE_REQUEST);
    ASSERT_TRUE(d);
    peer.control.send(knxip::frame(knxip::CONNECTIONSTATE_RESPONSE, Bytes{7, 0}), d->from);
  }
  EXPECT_EQ(h.status->clone().attempts, 1u);
  EXPECT_EQ(h.events().size(), 1u);
}

TEST_F(TunnelSession, HeartbeatAnswerWithErrorEndsTheConnection) {
  connect();
  auto d = peer.control.expect(knxip::CONNECTIONSTATE_REQUEST);
  ASSERT_TRUE(d);
  // An answer with a status other than 0 ends the connection, and the event gives the meaning of
  // the code instead of the text for a silent server.
  peer.control.send(knxip::frame(knxip::CONNECTIONSTATE_RESPONSE, Bytes{7, 0x21}), d->from);
  EXPECT_EQ(h.event("disconnect"), "127.0.0.1 – Verbindung von der Schnittstelle beendet: Verbindungskanal unbekannt");
  EXPECT_TRUE(peer.await_connect());
}

TEST_F(TunnelSession, DisconnectFromTheInterfaceIsAnsweredAndReconnected) {
  connect();
  // If this request were honoured, the first response would name channel 8 and the comparison
  // below would fail.
  peer.control.send(knxip::frame(knxip::DISCONNECT_REQUEST, Bytes{8, 0}), peer.client);  // other channel
  peer.control.send(knxip::frame(knxip::DISCONNECT_REQUEST, Bytes{7, 0}), peer.client);
  auto d = peer.control.expect(knxip::DISCONNECT_RESPONSE);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, knxip::disconnect_response(7));
  EXPECT_EQ(h.event("disconnect"), "127.0.0.1 – Schnittstelle hat die Verbindung getrennt");
  peer.accept();
  // Both conditions are needed: "connected" alone could still be the state of the first
  // connection.
  ASSERT_TRUE(h.status_until([](const ConnStatus& s) { return s.state == "connected" && s.attempts == 2; }));
  EXPECT_EQ(h.event("connect", 1).has_value(), true);
}

TEST_F(TunnelSession, StopWhileConnectedDisconnects) {
  connect();
  h.stop.stop();
  auto d = peer.control.expect(knxip::DISCONNECT_REQUEST);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes[6], 7);
  // Answers the client's request so that the task can end without using up its wait for the
  // disconnect answer.
  peer.control.send(knxip::disconnect_response(7), d->from);
  ASSERT_TRUE(h.ended());
  EXPECT_EQ(h.event("disconnect"), "Verbindung zu 127.0.0.1 beendet");
  ConnStatus s = h.status->clone();
  EXPECT_EQ(std::make_pair(s.state, s.message), std::make_pair(std::string("idle"), std::string("Getrennt")));
}

TEST_F(TunnelSession, HostIsTrimmedButShownAsConfigured) {
  host = " 127.0.0.1 ";
  connect();
  // The blanks around the address stay in the text, which is why two spaces follow "mit" and one
  // stands before the colon. The connection itself works only because the address is trimmed
  // before use.
  EXPECT_EQ(h.event("connect"), "Verbunden mit  127.0.0.1 :" + std::to_string(peer.port()) +
                                    " (Busmonitor) · Tunneladresse 1.1.250");
}

TEST(TunnelTask, NameInsteadOfAddressFailsEveryAttempt) {
  Harness h;
  h.start("knx.local", 3671);
  ASSERT_TRUE(h.status_until([](const ConnStatus& s) { return s.attempts >= 3; }));
  // The index counts from 0, so this is the failure of the third attempt. No server is needed: the
  // name is refused as an address, yet the task keeps trying like after any other failure.
  EXPECT_EQ(h.event("disconnect", 2), "knx.local – Ungültige IP-Adresse");
  ConnStatus s = h.status->clone();
  EXPECT_EQ(s.state, "retrying");
  EXPECT_EQ(s.message, "Ungültige IP-Adresse · neuer Versuch in 0 s");
}

TEST(TunnelTask, StopDuringBackoffEndsAtOnce) {
  Harness h;
  // Options must be changed before start(), which hands them to the task. The long first wait
  // leaves the stop as the thing that ends the task within the 2 s allowed below.
  h.opts.timings.backoff_first = std::chrono::hours(1);
  h.start("knx.local", 3671);
  ASSERT_TRUE(h.status_until([](const ConnStatus& s) { return s.state == "retrying"; }));
  h.stop.stop();
  ASSERT_TRUE(h.ended(2s));
  ConnStatus s = h.status->clone();
  EXPECT_EQ(std::make_pair(s.state, s.message), std::make_pair(std::string("idle"), std::string("Getrennt")));
  EXPECT_EQ(s.attempts, 1u);
}

TEST(TunnelTask, StoppedBeforeItBeganMakesNoAttempt) {
  Harness h;
  // The receiver is taken from the sender only in start(), so a stop given earlier must still be
  // visible to it. The task then ends normally with the idle status and zero attempts.
  h.stop.stop();
  h.start("127.0.0.1", 9);
  ASSERT_TRUE(h.ended());
  ConnStatus s = h.status->clone();
  EXPECT_EQ(std::make_tuple(s.state, s.message, s.attempts), std::make_tuple(std::string("idle"), std::string("Getrennt"), 0u));
}

// A task that was told to stop never writes the status again, even when it only ends after its
// successor started (here: its connect phase is answered late).
TEST(TunnelTask, StoppedTaskNeverOverwritesItsSuccessor) {
  Peer peer;
  Harness old_task;
  // Keeps the old task waiting for its connect answer while the successor starts; with the
  // harness's 400 ms it could give up before the late answer is sent.
  old_task.opts.timings.connect_answer = 3s;
  old_task.start("127.0.0.1", peer.port());
  ASSERT_TRUE(peer.await_connect());
  old_task.stop.stop();
  // The status is idle as soon as stop() returns, although the task itself is still waiting for
  // the server.
  EXPECT_EQ(old_task.status->clone().state, "idle");

  // The successor shares the status record, as the plant's next connection does.
  Harness next;
  // Replaced before start(), so both tasks hold the same record and the successor claims it from
  // the old one.
  next.status = old_task.status;
  next.opts.timings.backoff_first = std::chrono::hours(1);
  next.start("knx.local", 3671);
  ASSERT_TRUE(next.status_until([](const ConnStatus& s) { return s.state == "retrying"; }));

  // A channel number that nobody else uses: if the old task wrote its connection into the record,
  // 42 would appear where 0 is expected below.
  peer.channel = 42;
  peer.answer_connect(0);  // the old task connects now, sees its stop and disconnects
  ASSERT_TRUE(peer.control.expect(knxip::DISCONNECT_REQUEST));
  ASSERT_TRUE(old_task.ended());
  // Only the status is closed to the old task; its events still reach its own queue.
  EXPECT_TRUE(old_task.event("connect"));
  ConnStatus s = next.status->clone();
  EXPECT_EQ(s.state, "retrying");
  EXPECT_EQ(s.host, "knx.local");
  EXPECT_EQ(s.channel, 0);
  EXPECT_EQ(s.attempts, 1u);
}

}  // namespace

namespace {

struct SleepCase {
  int64_t step_us;
  // Empty together with `advice` when the step must not be taken for sleep; otherwise both have to
  // be set, since the test reads `advice` without checking.
  std::optional<std::string> gap;     // event text
  std::optional<std::string> advice;  // why the connection ended
};

class TunnelSleep : public ::testing::TestWithParam<SleepCase> {};

TEST_P(TunnelSleep, WallClockStepBeyondTheGapEndsTheConnection) {
  const SleepCase& c = GetParam();
  Peer peer;
  Harness h;
  // Shared with the clock function because the task can still read it at the end of the test:
  // locals go in reverse order, so this pointer is gone before the harness stops the task, and the
  // copy in the function keeps the number alive.
  auto wall = std::make_shared<std::atomic<int64_t>>(1'700'000'000'000'000);
  h.opts.clock.wall_us = [wall] { return wall->load(); };
  // The server answers no heartbeats in this test, so they are moved out of reach; otherwise their
  // absence would end the connection instead of the clock step.
  h.opts.timings.heartbeat = std::chrono::hours(1);
  h.start("127.0.0.1", peer.port());
  peer.accept();
  ASSERT_TRUE(h.status_until(connected));
  *wall += c.step_us;
  if (!c.gap) {
    std::this_thread::sleep_for(200ms);  // ten ticks
    EXPECT_EQ(h.status->clone().state, "connected");
    // With a limit of 0 ms the queue is looked at without waiting, since the pause above has
    // already given the task its time.
    EXPECT_FALSE(h.event("gap", 0, 0ms));
    return;
  }
  EXPECT_EQ(h.event("gap"), c.gap);
  EXPECT_EQ(h.event("disconnect"), "127.0.0.1 – " + *c.advice);
  EXPECT_TRUE(peer.await_connect());
}

// Minutes are rounded and seconds are cut: 90 s is 1.5 minutes and reads as 2, 25 s reads as 0,
// and 20'000'001 µs reads as 20 s. The last two cases, exactly the limit and a clock set back,
// must leave the connection alone.
INSTANTIATE_TEST_SUITE_P(
    Steps, TunnelSleep,
    ::testing::Values(
        SleepCase{25'000'000, "Aufzeichnungslücke: Rechner war 0 Min. im Ruhezustand",
                  "Ruhezustand des Rechners erkannt (25 s) – verbinde neu"},
        SleepCase{90'000'000, "Aufzeichnungslücke: Rechner war 2 Min. im Ruhezustand",
                  "Ruhezustand des Rechners erkannt (90 s) – verbinde neu"},
        SleepCase{20'000'001, "Aufzeichnungslücke: Rechner war 0 Min. im Ruhezustand",
                  "Ruhezustand des Rechners erkannt (20 s) – verbinde neu"},
        SleepCase{20'000'000, std::nullopt, std::nullopt},
        SleepCase{-100'000'000, std::nullopt, std::nullopt}));

}  // namespace
