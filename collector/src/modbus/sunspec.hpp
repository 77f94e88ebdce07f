#pragma once
// SunSpec: decoding model bodies into labelled points, and discovery of a device's models.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "modbus/modbus.hpp"

namespace modbus {

using Regs = std::span<const uint16_t>;

// One decoded point of a model.
struct Point {
  using Value = std::variant<double, std::string, std::vector<std::string>>;
  std::string key;  // German label
  Value value;
  std::string unit;
  uint16_t off = 0;        // register offset within the model body
  std::string type;        // "uint16", "int16", "acc32", "enum16", "bitfield32", "float32", "string"
  std::optional<int> sf;   // scale-factor exponent applied; none for unscaled points
};
using Points = std::vector<Point>;
// {key, off, sf, type, unit, value}.
nlohmann::json point_json(const Point& p);

// Appends the point, or nothing when the value is absent.
void pt(Points& out, std::string label, std::optional<Point::Value> value, std::string unit, uint16_t off,
        std::string type, std::optional<int> sf);

// The float32 of registers i (high word) and i + 1, rounded to three decimals; none beyond the
// registers or when not finite.
std::optional<double> f32v(Regs regs, size_t i);
// Name of an operating state ("Zustand {}" for unknown values); none when absent.
std::optional<std::string> state(std::optional<uint16_t> raw);
// Names of the event bits 0..15 that are set, in bit order; none when absent.
std::optional<std::vector<std::string>> events(std::optional<uint32_t> raw);
// Registers as big-endian byte pairs, UTF-8 (invalid sequences replaced), trimmed of NUL and
// white space at both ends.
std::string regs_str(Regs regs);
// German model name; empty for models without one.
std::string_view model_name(uint16_t model);
// The points of a model body; none for a model without a decoder or a body shorter than it needs.
std::optional<Points> decode(uint16_t model, Regs body);

// raw × 10^sf rounded to three decimals, halves away from zero.
double scaled(double raw, int sf);

constexpr uint16_t kMarker[2] = {0x5375, 0x6E53};  // "SunS"
constexpr uint16_t kBases[3] = {40000, 0, 50000};
constexpr int kMaxModels = 40;

// The discovery through the pool, with timings().sunspec per read.
void sunspec(std::string host, uint16_t port, uint8_t unit, std::function<void(nlohmann::json)> done);

}  // namespace modbus
