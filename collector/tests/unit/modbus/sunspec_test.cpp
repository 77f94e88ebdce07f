// SunSpec: the decoder's point tables and value rules, and the discovery's reads.
#include <gtest/gtest.h>

#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <nlohmann/json.hpp>

#include "modbus/sunspec_walk.hpp"

using namespace modbus;
namespace asio = boost::asio;

namespace {

// A model body of n registers, every value implemented: registers 1 except the scale factors (0).
std::vector<uint16_t> filled(size_t n, std::initializer_list<size_t> sf_offsets) {
  // A 1 is neither a "not implemented" marker nor an absent zero counter, so every point of the
  // model shows up.
  std::vector<uint16_t> b(n, 1);
  // A scale factor of 0 multiplies by 10^0 and leaves the raw value unchanged.
  for (size_t o : sf_offsets) b[o] = 0;
  return b;
}
// Offsets count from the first body register, after the model's id and length.
const std::initializer_list<size_t> kInverterSf = {4, 11, 13, 15, 17, 19, 21, 24, 26, 28, 30, 35};

std::vector<std::string> labels(const Points& pts) {
  std::vector<std::string> out;
  for (const auto& p : pts) out.push_back(p.key);
  return out;
}
// The result points into pts, so it is valid only as long as that list; null means the decoder
// left the point out.
const Point* find(const Points& pts, std::string_view key) {
  for (const auto& p : pts)
    if (p.key == key) return &p;
  return nullptr;
}

void put_f32(std::vector<uint16_t>& b, size_t off, float f) {
  // The high word goes first: 0x7FC00000 becomes 0x7FC0 followed by 0x0000.
  const auto bits = std::bit_cast<uint32_t>(f);
  b[off] = bits >> 16;
  b[off + 1] = bits & 0xFFFF;
}

}  // namespace

TEST(SunSpecDecode, PointCountsByModel) {
  struct Case {
    uint16_t model;
    std::vector<uint16_t> body;
    // No value means the model is not decoded at all, which differs from a decoded model with an
    // empty list.
    std::optional<size_t> points;
  } cases[] = {
      {103, filled(50, kInverterSf), 24},
      {102, filled(50, kInverterSf), 19},
      {101, filled(50, kInverterSf), 17},
      {101, filled(39, {}), std::nullopt},  // shorter than the model needs
      {113, std::vector<uint16_t>(60, 0), 21},
      {111, std::vector<uint16_t>(49, 0), std::nullopt},
      {203, filled(105, {4, 13, 15, 20, 35, 52}), 12},
      {201, filled(105, {4, 13, 15, 20, 35, 52}), 8},
      {214, std::vector<uint16_t>(68, 0), 11},
      {120, filled(5, {2, 4}), 2},
      {120, filled(4, {2}), 1},
      {1, std::vector<uint16_t>(66, 0), 6},
      {1, std::vector<uint16_t>(10, 0), 1},
      {802, filled(20, {}), std::nullopt},  // named, not decoded
      {64000, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto pts = decode(c.model, c.body);
    // Must stop the test on a mismatch, because the next line dereferences the expected count
    // whenever points came back.
    ASSERT_EQ(pts.has_value(), c.points.has_value()) << c.model << "/" << c.body.size();
    if (pts) EXPECT_EQ(pts->size(), *c.points) << c.model << "/" << c.body.size();
  }
  // 101 has neither L2/L3 values nor phase-to-phase voltages.
  auto one = labels(*decode(101, filled(50, kInverterSf)));
  for (const char* gone : {"Strom L2", "Strom L3", "Spannung L2-N", "Spannung L1-L2"})
    EXPECT_EQ(std::count(one.begin(), one.end(), gone), 0) << gone;
  // Power leads the list although its register is at offset 12, so the order is the decoder's own.
  EXPECT_EQ(labels(*decode(103, filled(50, kInverterSf))).front(), "Leistung AC");
}

TEST(SunSpecDecode, AbsentValuesLeaveThePointOut) {
  struct Case {
    const char* what;
    size_t off;
    uint16_t value;
    const char* gone;
  } cases[] = {
      {"W_SF not implemented", 13, 0x8000, "Leistung AC"},
      {"W_SF outside -10..10", 13, 11, "Leistung AC"},
      {"int16 not implemented", 12, 0x8000, "Leistung AC"},
      {"uint16 not implemented", 14, 0xFFFF, "Frequenz"},
      {"state not implemented", 36, 0xFFFF, "Zustand"},
  };
  // Each row spoils one register of a full body. 23 points instead of 24 shows that only the named
  // point is lost and its neighbours stay.
  for (const auto& c : cases) {
    auto b = filled(50, kInverterSf);
    b[c.off] = c.value;
    auto pts = *decode(103, b);
    EXPECT_EQ(find(pts, c.gone), nullptr) << c.what;
    EXPECT_EQ(pts.size(), 23u) << c.what;
  }
  auto b = filled(50, kInverterSf);
  b[22] = b[23] = 0;  // energy 0: absent, not 0.0
  EXPECT_EQ(find(*decode(103, b), "Energie gesamt"), nullptr);
  // The 32-bit event field counts as not implemented when all its bits are set.
  b[38] = b[39] = 0xFFFF;
  EXPECT_EQ(find(*decode(103, b), "Ereignisse"), nullptr);
}

TEST(SunSpecDecode, Values) {
  auto b = filled(50, kInverterSf);
  // Signed values travel as two's complement: -1234 with scale factor -1 gives -123.4, and 50012
  // with -3 gives 50.012.
  b[12] = static_cast<uint16_t>(-1234);
  b[13] = static_cast<uint16_t>(-1);
  b[14] = 50012;
  b[15] = static_cast<uint16_t>(-3);
  // Two registers form one 32-bit counter, high word first: 1 * 65536 + 2 = 65538.
  b[22] = 1;
  b[23] = 2;
  // Two bits are set, 16 and 2, but one text is expected: a bit without a text is left out.
  b[38] = 0x0001;
  b[39] = 0x0004;
  // A state number without a name of its own is shown as the number.
  b[36] = 9;
  auto pts = *decode(103, b);
  const Point* w = find(pts, "Leistung AC");
  ASSERT_TRUE(w);
  EXPECT_EQ(std::get<double>(w->value), -123.4);
  EXPECT_EQ(w->sf, -1);
  EXPECT_EQ(w->unit, "W");
  EXPECT_EQ(w->type, "int16");
  EXPECT_EQ(std::get<double>(find(pts, "Frequenz")->value), 50.012);
  EXPECT_EQ(std::get<double>(find(pts, "Energie gesamt")->value), 65538.0);
  EXPECT_EQ(std::get<std::vector<std::string>>(find(pts, "Ereignisse")->value), std::vector<std::string>{"AC-Trennung"});
  EXPECT_EQ(std::get<std::string>(find(pts, "Zustand")->value), "Zustand 9");
  EXPECT_EQ(events(0u), std::vector<std::string>{});
  // The JSON object sorts its keys, so the dumped text is stable and can be compared whole.
  EXPECT_EQ(point_json(*w).dump(), R"({"key":"Leistung AC","off":12,"sf":-1,"type":"int16","unit":"W","value":-123.4})");

  std::vector<uint16_t> f(60, 0);
  // Float models carry no scale factor, and the value is rounded to three decimals: 230.12345
  // becomes 230.123.
  put_f32(f, 20, 230.12345f);
  // This is a NaN, which marks the float at offset 0 as absent.
  put_f32(f, 0, std::bit_cast<float>(0x7FC00000u));
  auto fp = *decode(113, f);
  EXPECT_EQ(std::get<double>(find(fp, "Leistung AC")->value), 230.123);
  EXPECT_FALSE(find(fp, "Leistung AC")->sf);
  EXPECT_EQ(find(fp, "Strom AC"), nullptr);
  // A float needs two registers, and offset 59 is the last of 60.
  EXPECT_FALSE(f32v(f, 59));
  // 2.5 * 10^-3 is 0.0025, exactly between 0.002 and 0.003 at three decimals.
  EXPECT_EQ(scaled(2.5, -3), 0.003);  // halves away from zero
  EXPECT_EQ(scaled(-2.5, -3), -0.003);
}

TEST(SunSpecDecode, MpptModulesAndCommonTexts) {
  // 48 registers are a fixed part of 8 and two modules of 20. The announced count is therefore cut
  // to what the body holds.
  std::vector<uint16_t> m(48, 0);
  m[6] = 3;  // three modules announced, room for two
  m[8 + 1] = 0x4F73;  // "Os"
  m[8 + 2] = 0x7400;  // "t\0"
  // The text ends at the NUL. The second module's text is all zeros, so it gets the fallback name
  // "String 2".
  m[8 + 9] = 812;
  auto pts = *decode(160, m);
  EXPECT_EQ(labels(pts), (std::vector<std::string>{"Ost: Strom", "Ost: Spannung", "Ost: Leistung", "String 2: Strom",
                                                   "String 2: Spannung", "String 2: Leistung"}));
  EXPECT_EQ(std::get<double>(pts[0].value), 812.0);
  // A module count that is not implemented gives a decoded model without points, not a refusal.
  m[6] = 0xFFFF;
  EXPECT_TRUE(decode(160, m)->empty());

  std::vector<uint16_t> c(65, 0);
  c[0] = 0x4142;  // "AB", then NULs
  // Leading blanks are trimmed from texts as well as the NUL padding.
  c[16] = 0x2058;  // " X"
  auto common = *decode(1, c);
  EXPECT_EQ(std::get<std::string>(common[0].value), "AB");
  EXPECT_EQ(std::get<std::string>(common[1].value), "X");
  std::vector<uint16_t> nul(16, 0);
  EXPECT_EQ(regs_str(nul), "");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it. The broken byte becomes
  // U+FFFD and the "(" is kept.
  EXPECT_EQ(regs_str(std::vector<uint16_t>{0xC328}), "\xEF\xBF\xBD(");
}

// ---- discovery over a scripted register reader ----

namespace {

struct Device {
  // Keys are wider than a Modbus address, so a test can run past 65535 without wrapping to 0.
  std::map<uint32_t, uint16_t> regs;
  std::vector<std::pair<uint16_t, uint16_t>> reads;
  std::optional<Fail> fail_all;                  // every read fails like this
  std::map<uint16_t, Fail> fail_at;              // a read starting there fails like this

  RegReader reader() {
    // The reader keeps a pointer to this device, which must outlive the walk.
    return [this](uint16_t addr, uint16_t count) -> asio::awaitable<ReadResult> {
      // Logged before any failure is decided, so refused reads count in the tests too.
      reads.push_back({addr, count});
      if (fail_all) co_return Failure{*fail_all, Error("kaputt")};
      if (auto it = fail_at.find(addr); it != fail_at.end()) co_return Failure{it->second, Error("kaputt")};
      Values v;
      for (uint32_t a = addr; a < uint32_t(addr) + count; ++a) {
        auto it = regs.find(a);
        // One missing register fails the whole read with exception 2, illegal data address, as a
        // real device would answer.
        if (it == regs.end()) co_return Failure{Fail::device, Error(exception_text(2))};
        v.push_back(it->second);
      }
      co_return v;
    };
  }
  void at(uint32_t addr, std::vector<uint16_t> words) {
    for (auto w : words) regs[addr++] = w;
  }
  // "SunS" at base and the models (id, length) after it, bodies of zeros, then the end marker.
  void image(uint32_t base, std::vector<std::pair<uint16_t, uint16_t>> models, bool end = true) {
    at(base, {0x5375, 0x6E53});
    uint32_t a = base + 2;
    for (auto [id, len] : models) {
      at(a, {id, len});
      at(a + 2, std::vector<uint16_t>(len, 0));
      // The next header follows the two header registers and the body: 40002 + 2 + 300 = 40304.
      a += len + 2u;
    }
    if (end) at(a, {0xFFFF, 0});
  }
};

nlohmann::json walk(Device& d, uint8_t unit = 1) {
  asio::io_context io;
  nlohmann::json out;
  asio::co_spawn(io, sunspec_walk(unit, d.reader()), [&](std::exception_ptr e, nlohmann::json j) {
    // Rethrowing here lets an exception of the walk leave io.run() and fail the test.
    if (e) std::rethrow_exception(e);
    out = std::move(j);
  });
  io.run();
  return out;
}

const char* kNotFound =
    "Kein SunSpec unter Unit-ID 1 gefunden (Kennung „SunS“ an 40000, 0 und 50000 nicht vorhanden)";

}  // namespace

TEST(SunSpecWalk, MarkerSearch) {
  {  // other registers at 40000, an exception at 0, the marker at 50000
    Device d;
    d.at(40000, {1, 2});
    d.image(50000, {{1, 66}});
    auto j = walk(d);
    EXPECT_EQ(j["sunspec"]["base"], 50000);
    EXPECT_EQ(d.reads.front(), (std::pair<uint16_t, uint16_t>{40000, 2}));
    EXPECT_EQ(d.reads[1], (std::pair<uint16_t, uint16_t>{0, 2}));
  }
  // These failures concern the link and not the address asked, so trying the other two bases would
  // only repeat them.
  for (Fail f : {Fail::timeout, Fail::connect, Fail::connection, Fail::lookup}) {  // unreachable: one read
    Device d;
    d.fail_all = f;
    EXPECT_EQ(walk(d), (nlohmann::json{{"error", kNotFound}, {"ok", false}}));
    EXPECT_EQ(d.reads.size(), 1u);
  }
  Device exceptions;  // every base answers with an exception: all three are asked
  EXPECT_EQ(walk(exceptions)["error"], kNotFound);
  EXPECT_EQ(exceptions.reads.size(), 3u);
}

TEST(SunSpecWalk, ModelChain) {
  {  // a body of 300 registers is read as 125, 125 and 50
    Device d;
    d.image(40000, {{64999, 300}, {1, 66}});
    auto j = walk(d);
    ASSERT_EQ(j["sunspec"]["models"].size(), 2u);
    EXPECT_EQ(j["sunspec"]["models"][0], (nlohmann::json{{"addr", 40002}, {"id", 64999}, {"len", 300}, {"name", ""}}));
    EXPECT_EQ(j["sunspec"]["models"][1]["addr"], 40304);
    EXPECT_TRUE(j["sunspec"]["models"][1].contains("points"));
    // A Modbus read carries at most 125 registers, hence the split body. The last read, at 40306 +
    // 66 = 40372, finds the end marker.
    const std::vector<std::pair<uint16_t, uint16_t>> want = {{40000, 2}, {40002, 2}, {40004, 125}, {40129, 125},
                                                             {40254, 50}, {40304, 2}, {40306, 66}, {40372, 2}};
    EXPECT_EQ(d.reads, want);
  }
  {  // 41 models give 40, and nothing is read after the 40th
    Device d;
    std::vector<std::pair<uint16_t, uint16_t>> many(41, {64900, 1});
    d.image(0, many);
    auto j = walk(d);
    EXPECT_EQ(j["sunspec"]["models"].size(), 40u);
    // Each model takes 3 registers from address 2 on, so the 40th header is at 119 and its body at
    // 121.
    EXPECT_EQ(d.reads.back(), (std::pair<uint16_t, uint16_t>{uint16_t(2 + 39 * 3 + 2), 1}));
  }
  {  // a length of 0 ends the chain; the marker model itself is not listed
    Device d;
    d.image(40000, {{103, 50}}, false);
    // The first model ends at 40002 + 2 + 50 = 40054, where this header stands in place of an end
    // marker.
    d.at(40054, {120, 0});
    auto j = walk(d);
    EXPECT_EQ(j["sunspec"]["models"].size(), 1u);
    EXPECT_EQ(j["sunspec"]["models"][0]["points"].size(), 23u);  // zeros: all but the energy (acc32 0)
  }
  {  // a failing body chunk: the model stays without points, the walk goes on
    Device d;
    d.image(40000, {{103, 50}, {1, 66}});
    // 40004 is the first body register of model 103; its header at 40002 still reads well, so the
    // length needed to go on is known.
    d.fail_at[40004] = Fail::device;
    auto j = walk(d);
    ASSERT_EQ(j["sunspec"]["models"].size(), 2u);
    EXPECT_FALSE(j["sunspec"]["models"][0].contains("points"));
    EXPECT_TRUE(j["sunspec"]["models"][1].contains("points"));
  }
  {  // a failing header read ends the request with its text
    Device d;
    d.image(40000, {{1, 66}});
    // 40070 is the header after the first model. The model already read is dropped, and the answer
    // holds only the error.
    d.fail_at[40070] = Fail::timeout;
    EXPECT_EQ(walk(d), (nlohmann::json{{"error", "kaputt"}, {"ok", false}}));
  }
  {  // a chain running to the end of the address space stops at 65533
    Device d;
    // The length is chosen so that the next header falls on 65531, the last place where a header
    // and one body register before the end still fit comfortably.
    d.image(50000, {{64900, 65531 - 50004}});
    // Replaces the end marker that image() wrote there. The ten body registers would run from
    // 65533 to 65542.
    d.at(65531, {64900, 10});
    auto j = walk(d);
    ASSERT_EQ(j["sunspec"]["models"].size(), 2u);
    EXPECT_FALSE(j["sunspec"]["models"][1].contains("points"));  // body beyond 65535: incomplete
  }
}
