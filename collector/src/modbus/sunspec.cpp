// Decoding SunSpec model bodies into labelled, scaled points.
#include "modbus/sunspec.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace modbus {
namespace {

// `unscaled` is a plain 16-bit number that is put out without unit or scale factor.
enum class T { u16, i16, acc32, enum16, bits32, f32, unscaled };

// One row of a point table. `phases`: the smallest phase count that has the point.
struct Row {
  const char* label;
  const char* fill;  // text for the braces of the label, or nullptr
  // Register offset within the model body, the first register being 0.
  uint16_t off;
  T type;
  const char* unit;
  int sf_off;  // -1: no scale factor
  int phases;
};

const char* type_text(T t) {
  switch (t) {
    case T::u16: case T::unscaled: return "uint16";
    case T::i16: return "int16";
    case T::acc32: return "acc32";
    case T::enum16: return "enum16";
    case T::bits32: return "bitfield32";
    case T::f32: return "float32";
  }
  return "";
}

// Bounds-checked reading of a model body. Each reader gives nothing for a register beyond the end,
// so the tables can be applied without a check per row.
struct Body {
  Regs r;
  std::optional<uint16_t> at(size_t off) const {
    if (off >= r.size()) return std::nullopt;
    return r[off];
  }
  // The register, absent beyond the body or when it holds the type's not-implemented pattern.
  std::optional<uint16_t> word(size_t off, uint16_t missing) const {
    auto v = at(off);
    // An absent `v` compares unequal to `missing` and is passed on as absent.
    return v == missing ? std::nullopt : v;
  }
  std::optional<uint32_t> u32(size_t off) const {
    auto hi = at(off), lo = at(off + 1);
    if (!hi || !lo) return std::nullopt;
    // The high word comes first: 0x0001, 0x86A0 gives 100000.
    return uint32_t(*hi) << 16 | *lo;
  }
  std::optional<double> u16(size_t off) const { return word(off, 0xFFFF); }
  std::optional<double> i16(size_t off) const {
    auto v = word(off, 0x8000);
    // The cast restores the sign: 0xFFF6 becomes -10.
    return v ? std::optional<double>(static_cast<int16_t>(*v)) : std::nullopt;
  }
  std::optional<double> acc32(size_t off) const {
    auto v = u32(off);
    // Zero means "not accumulated" for this type, so a counter at 0 gives no point.
    return v && *v != 0 ? std::optional<double>(*v) : std::nullopt;
  }
  // A power of ten from -10 to 10. The not-implemented pattern 0x8000 reads as -32768 and falls
  // outside, just as the 0x7FFF put in for a missing register does.
  std::optional<int> sf(size_t off) const {
    auto v = at(off);
    const int s = v ? static_cast<int16_t>(*v) : 0x7FFF;
    return s >= -10 && s <= 10 ? std::optional<int>(s) : std::nullopt;
  }
};

// Appends one decoded point, or nothing when its value is absent. Callers therefore never see a
// placeholder value.
void put(Points& out, const Body& b, std::string label, uint16_t off, T type, const char* unit, int sf_off) {
  switch (type) {
    case T::enum16:
      if (auto s = state(b.word(off, 0xFFFF))) pt(out, label, Point::Value(*s), "", off, "enum16", {});
      return;
    case T::bits32: {
      auto raw = b.u32(off);
      // All ones means not implemented. Zero is a real value and gives a point with an empty list.
      if (raw == 0xFFFFFFFFu) raw.reset();
      if (auto e = events(raw)) pt(out, label, Point::Value(*e), "", off, "bitfield32", {});
      return;
    }
    case T::f32:
      if (auto v = f32v(b.r, off)) pt(out, label, Point::Value(*v), unit, off, "float32", {});
      return;
    case T::unscaled:
      if (auto v = b.u16(off)) pt(out, label, Point::Value(*v), "", off, "uint16", {});
      return;
    default: break;
  }
  // Only u16, i16 and acc32 get here; a new type needs its own case above or it is read as acc32.
  const auto raw = type == T::u16 ? b.u16(off) : type == T::i16 ? b.i16(off) : b.acc32(off);
  // A row of these types needs a real `sf_off`: -1 turns into a huge offset, finds no register,
  // and the point is left out.
  const auto sf = b.sf(sf_off);
  // Without a valid factor the size of the value is unknown, so the point is dropped instead of
  // shown unscaled.
  if (!raw || !sf) return;
  pt(out, label, Point::Value(scaled(*raw, *sf)), unit, off, type_text(type), sf);
}

// Points come out in the order of the rows. With `phases` 2, rows asking for 3 are skipped, so L3
// and the voltages between phases do not appear on a two-phase inverter.
void table(Points& out, const Body& b, std::span<const Row> rows, int phases) {
  for (const auto& row : rows) {
    if (phases < row.phases) continue;
    std::string label = row.fill ? fmt::format(fmt::runtime(row.label), row.fill) : row.label;
    put(out, b, std::move(label), row.off, row.type, row.unit, row.sf_off);
  }
}

// Integer inverter models 101 to 103. Related values share a factor: currents the one at 4,
// voltages 11, temperatures 35. The last register used is 39, the second half of the events at 38,
// hence the 40 registers decode asks for.
const Row kInverter[] = {
    {"Leistung AC", nullptr, 12, T::i16, "W", 13, 1},
    {"Zustand", nullptr, 36, T::enum16, "", -1, 1},
    {"Ereignisse", nullptr, 38, T::bits32, "", -1, 1},
    {"Strom AC", nullptr, 0, T::u16, "A", 4, 1},
    {"Strom {}", "L1", 1, T::u16, "A", 4, 1},
    {"Strom {}", "L2", 2, T::u16, "A", 4, 2},
    {"Strom {}", "L3", 3, T::u16, "A", 4, 3},
    {"Spannung {}-N", "L1", 8, T::u16, "V", 11, 1},
    {"Spannung {}-N", "L2", 9, T::u16, "V", 11, 2},
    {"Spannung {}-N", "L3", 10, T::u16, "V", 11, 3},
    {"Spannung {}", "L1-L2", 5, T::u16, "V", 11, 3},
    {"Spannung {}", "L2-L3", 6, T::u16, "V", 11, 3},
    {"Spannung {}", "L3-L1", 7, T::u16, "V", 11, 3},
    {"Frequenz", nullptr, 14, T::u16, "Hz", 15, 1},
    {"Scheinleistung", nullptr, 16, T::i16, "VA", 17, 1},
    {"Blindleistung", nullptr, 18, T::i16, "var", 19, 1},
    {"Leistungsfaktor", nullptr, 20, T::i16, "%", 21, 1},
    {"Energie gesamt", nullptr, 22, T::acc32, "Wh", 24, 1},
    {"Strom DC", nullptr, 25, T::u16, "A", 26, 1},
    {"Spannung DC", nullptr, 27, T::u16, "V", 28, 1},
    {"Leistung DC", nullptr, 29, T::i16, "W", 30, 1},
    {"Temperatur Gehäuse", nullptr, 31, T::i16, "°C", 35, 1},
    {"Temperatur Kühlkörper", nullptr, 32, T::i16, "°C", 35, 1},
    {"Zustand (Hersteller)", nullptr, 37, T::unscaled, "", -1, 1},
};

// Float models 111 to 113. A float fills two registers, so offsets mostly step by 2 and no row has
// a factor. The events at 48 and 49 set the minimum of 50 in decode.
const Row kFloatInverter[] = {
    {"Leistung AC", nullptr, 20, T::f32, "W", -1, 1},
    {"Zustand", nullptr, 46, T::enum16, "", -1, 1},
    {"Ereignisse", nullptr, 48, T::bits32, "", -1, 1},
    {"Strom AC", nullptr, 0, T::f32, "A", -1, 1},
    {"Strom {}", "L1", 2, T::f32, "A", -1, 1},
    {"Strom {}", "L2", 4, T::f32, "A", -1, 2},
    {"Strom {}", "L3", 6, T::f32, "A", -1, 3},
    {"Spannung {}-N", "L1", 14, T::f32, "V", -1, 1},
    {"Spannung {}-N", "L2", 16, T::f32, "V", -1, 2},
    {"Spannung {}-N", "L3", 18, T::f32, "V", -1, 3},
    {"Frequenz", nullptr, 22, T::f32, "Hz", -1, 1},
    {"Scheinleistung", nullptr, 24, T::f32, "VA", -1, 1},
    {"Blindleistung", nullptr, 26, T::f32, "var", -1, 1},
    {"Leistungsfaktor", nullptr, 28, T::f32, "%", -1, 1},
    {"Energie gesamt", nullptr, 30, T::f32, "Wh", -1, 1},
    {"Strom DC", nullptr, 32, T::f32, "A", -1, 1},
    {"Spannung DC", nullptr, 34, T::f32, "V", -1, 1},
    {"Leistung DC", nullptr, 36, T::f32, "W", -1, 1},
    {"Temperatur Gehäuse", nullptr, 38, T::f32, "°C", -1, 1},
    {"Temperatur Kühlkörper", nullptr, 40, T::f32, "°C", -1, 1},
    {"Zustand (Hersteller)", nullptr, 47, T::unscaled, "", -1, 1},
};

// Integer meter models 201 to 204. The energy factor at 52 is the last register used, so decode
// asks for 53.
const Row kMeter[] = {
    {"Leistung gesamt", nullptr, 16, T::i16, "W", 20, 1},
    {"Leistung {}", "L1", 17, T::i16, "W", 20, 1},
    {"Leistung {}", "L2", 18, T::i16, "W", 20, 2},
    {"Leistung {}", "L3", 19, T::i16, "W", 20, 3},
    {"Strom gesamt", nullptr, 0, T::i16, "A", 4, 1},
    {"Spannung {}-N", "L1", 6, T::i16, "V", 13, 1},
    {"Spannung {}-N", "L2", 7, T::i16, "V", 13, 2},
    {"Spannung {}-N", "L3", 8, T::i16, "V", 13, 3},
    {"Frequenz", nullptr, 14, T::i16, "Hz", 15, 1},
    {"Leistungsfaktor", nullptr, 31, T::i16, "%", 35, 1},
    {"Energie Einspeisung", nullptr, 36, T::acc32, "Wh", 52, 1},
    {"Energie Bezug", nullptr, 44, T::acc32, "Wh", 52, 1},
};

// Float meter models 211 to 214; the last value fills registers 66 and 67, so decode asks for 68.
const Row kFloatMeter[] = {
    {"Leistung gesamt", nullptr, 26, T::f32, "W", -1, 1},
    {"Leistung {}", "L1", 28, T::f32, "W", -1, 1},
    {"Leistung {}", "L2", 30, T::f32, "W", -1, 2},
    {"Leistung {}", "L3", 32, T::f32, "W", -1, 3},
    {"Strom gesamt", nullptr, 0, T::f32, "A", -1, 1},
    {"Spannung {}-N", "L1", 10, T::f32, "V", -1, 1},
    {"Spannung {}-N", "L2", 12, T::f32, "V", -1, 2},
    {"Spannung {}-N", "L3", 14, T::f32, "V", -1, 3},
    {"Frequenz", nullptr, 24, T::f32, "Hz", -1, 1},
    {"Energie Einspeisung", nullptr, 58, T::f32, "Wh", -1, 1},
    {"Energie Bezug", nullptr, 66, T::f32, "Wh", -1, 1},
};

Points common(const Body& b) {
  Points out;
  const size_t n = b.r.size();
  auto text = [&](const char* label, size_t off, size_t len) {
    pt(out, label, Point::Value(regs_str(b.r.subspan(off, len))), "", static_cast<uint16_t>(off), "string", {});
  };
  // The length is cut to the body because subspan must not reach past its end; the other texts are
  // read only when all 64 registers are there.
  text("Hersteller", 0, std::min<size_t>(n, 16));
  if (n >= 64) {
    text("Modell", 16, 16);
    text("Optionen", 32, 8);
    text("Firmware", 40, 8);
    text("Seriennummer", 48, 16);
  }
  if (n >= 65) put(out, b, "Geräteadresse", 64, T::unscaled, "", -1);
  return out;
}

// One block of 20 registers per string follows 8 leading registers. Those hold the factors for
// current, voltage and power at 0, 1 and 2, shared by all blocks, and the block count at 6. The
// caller must have checked for at least 8 registers.
Points mppt(const Body& b) {
  Points out;
  const uint16_t n = b.r[6];
  if (n == 0xFFFF) return out;
  // The device's count is capped at 16 and at the blocks that really fit: 48 registers hold (48 -
  // 8) / 20 = 2, whatever the count says.
  const size_t shown = std::min<size_t>({n, 16, (b.r.size() - 8) / 20});
  for (size_t k = 1; k <= shown; ++k) {
    // For k = 2 the block starts at 28: name in 29 to 36, current at 37, voltage at 38, power at
    // 39.
    const size_t at = 8 + 20 * (k - 1);
    std::string name = regs_str(b.r.subspan(at + 1, 8));
    if (name.empty()) name = fmt::format("String {}", k);
    put(out, b, name + ": Strom", static_cast<uint16_t>(at + 9), T::u16, "A", 0);
    put(out, b, name + ": Spannung", static_cast<uint16_t>(at + 10), T::u16, "V", 1);
    put(out, b, name + ": Leistung", static_cast<uint16_t>(at + 11), T::u16, "W", 2);
  }
  return out;
}

}  // namespace

nlohmann::json point_json(const Point& p) {
  nlohmann::json j;
  j["key"] = p.key;
  j["off"] = p.off;
  j["sf"] = p.sf ? nlohmann::json(*p.sf) : nlohmann::json(nullptr);
  j["type"] = p.type;
  j["unit"] = p.unit;
  // The value keeps its own JSON type, such as number, text or list of texts, depending on what
  // the variant holds.
  std::visit([&](const auto& v) { j["value"] = v; }, p.value);
  return j;
}

void pt(Points& out, std::string label, std::optional<Point::Value> value, std::string unit, uint16_t off,
        std::string type, std::optional<int> sf) {
  if (!value) return;
  out.push_back(Point{std::move(label), std::move(*value), std::move(unit), off, std::move(type), sf});
}

// Rounds to three decimals, which also removes the noise of the multiplication: 2304 with -1 gives
// 230.4, 12346 with -4 gives 1.235.
double scaled(double raw, int sf) { return std::round(raw * std::pow(10.0, sf) * 1000.0) / 1000.0; }

std::optional<double> f32v(Regs regs, size_t i) {
  // Both registers must lie within the body.
  if (i + 1 >= regs.size()) return std::nullopt;
  const uint32_t bits = uint32_t(regs[i]) << 16 | regs[i + 1];
  const float f = std::bit_cast<float>(bits);
  // NaN is the not-implemented value of floats; infinity is refused with it.
  if (!std::isfinite(f)) return std::nullopt;
  return std::round(double(f) * 1000.0) / 1000.0;
}

std::optional<std::string> state(std::optional<uint16_t> raw) {
  if (!raw) return std::nullopt;
  static const char* names[] = {"Aus", "Schlafmodus (Nacht)", "Startet", "Einspeisung (MPP)", "Leistung begrenzt",
                                "Fährt herunter", "Fehler", "Bereitschaft"};
  // The names start at 1: 4 gives "Einspeisung (MPP)". Other numbers, 0 included, stay visible as
  // "Zustand 9" and the like.
  if (*raw >= 1 && *raw <= 8) return names[*raw - 1];
  return fmt::format("Zustand {}", *raw);
}

// Nothing means that the register is absent, an empty list that no named event is set. 0x0081 has
// bits 0 and 7 and gives "Erdschluss" and "Übertemperatur".
std::optional<std::vector<std::string>> events(std::optional<uint32_t> raw) {
  if (!raw) return std::nullopt;
  static const char* names[16] = {"Erdschluss", "DC-Überspannung", "AC-Trennung", "DC-Trennung", "Netztrennung",
                                  "Gehäuse offen", "Von Hand abgeschaltet", "Übertemperatur", "Überfrequenz",
                                  "Unterfrequenz", "AC-Überspannung", "AC-Unterspannung", "String-Sicherung defekt",
                                  "Untertemperatur", "Speicherfehler", "Hardwaretest fehlgeschlagen"};
  std::vector<std::string> out;
  // Only the low 16 bits have names; higher bits are ignored.
  for (int bit = 0; bit < 16; ++bit)
    if (*raw >> bit & 1) out.push_back(names[bit]);
  return out;
}

// Each register holds two characters, the high byte first: 0x4142 is "AB".
std::string regs_str(Regs regs) {
  std::string bytes;
  bytes.reserve(regs.size() * 2);
  for (uint16_t r : regs) {
    bytes.push_back(static_cast<char>(r >> 8));
    bytes.push_back(static_cast<char>(r & 0xFF));
  }
  // Converted only after joining all bytes, since a multi-byte character may run across two
  // registers.
  std::string s = text::utf8_lossy(bytes);
  // NUL is not white space, so the two are stripped together until neither is left at an end.
  std::string_view v = s;
  for (;;) {
    const size_t before = v.size();
    while (!v.empty() && v.front() == '\0') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
    v = text::trim(v);
    // Trimming can uncover another NUL, as in "A", NUL, space, NUL. The loop ends after a pass
    // that removed nothing; NULs inside the text stay.
    if (v.size() == before) break;
  }
  return std::string(v);
}

// Covers more models than decode does: 121 or 802, for example, have a name here but no decoded
// points. An unknown model gives an empty text.
std::string_view model_name(uint16_t m) {
  switch (m) {
    case 1: return "Gerätedaten";
    case 101: return "Wechselrichter einphasig";
    case 102: return "Wechselrichter zweiphasig";
    case 103: return "Wechselrichter dreiphasig";
    case 111: return "Wechselrichter einphasig (Gleitkomma)";
    case 112: return "Wechselrichter zweiphasig (Gleitkomma)";
    case 113: return "Wechselrichter dreiphasig (Gleitkomma)";
    case 120: return "Typenschild";
    case 121: return "Grundeinstellungen";
    case 122: return "Erweiterte Messwerte";
    case 123: return "Sofortsteuerung";
    case 124: return "Speicher";
    case 126: return "Blindleistungskennlinie";
    case 160: return "MPP-Tracker (Strings)";
    case 201: return "Zähler einphasig";
    case 202: return "Zähler zweiphasig";
    case 203: return "Zähler dreiphasig";
    case 204: return "Zähler dreiphasig (Dreieck)";
    case 211: return "Zähler einphasig (Gleitkomma)";
    case 212: return "Zähler zweiphasig (Gleitkomma)";
    case 213: return "Zähler dreiphasig (Gleitkomma)";
    case 214: return "Zähler dreiphasig Dreieck (Gleitkomma)";
    case 802: return "Batterie";
    default: return "";
  }
}

// Nothing means that the model is not decoded or its body is too short; an empty list means that
// it was decoded but held no usable value. Model 1 is accepted at any length.
std::optional<Points> decode(uint16_t model, Regs body) {
  const Body b{body};
  const size_t n = body.size();
  if (model == 1) return common(b);
  if (model == 120) {
    if (n < 3) return std::nullopt;
    Points out;
    put(out, b, "Nennleistung", 1, T::u16, "W", 2);
    // The apparent power and its factor at 3 and 4 are optional, so a body of 3 or 4 registers
    // still gives the rated power.
    if (n >= 5) put(out, b, "Nennscheinleistung", 3, T::u16, "VA", 4);
    return out;
  }
  if (model == 160) {
    if (n < 8) return std::nullopt;
    return mppt(b);
  }
  Points out;
  if (model >= 101 && model <= 103) {
    if (n < 40) return std::nullopt;
    // The last digit of the model is its phase count: 103 gives 3.
    table(out, b, kInverter, model - 100);
    return out;
  }
  if (model >= 111 && model <= 113) {
    if (n < 50) return std::nullopt;
    table(out, b, kFloatInverter, model - 110);
    return out;
  }
  if (model >= 201 && model <= 204) {
    if (n < 53) return std::nullopt;
    // 203 and 204 both count as three-phase.
    table(out, b, kMeter, model == 201 ? 1 : model == 202 ? 2 : 3);
    return out;
  }
  if (model >= 211 && model <= 214) {
    if (n < 68) return std::nullopt;
    table(out, b, kFloatMeter, model == 211 ? 1 : model == 212 ? 2 : 3);
    return out;
  }
  return std::nullopt;
}

}  // namespace modbus
