// Kinds, the host check and the German texts of Modbus exceptions.
#include <fmt/format.h>

#include "modbus/modbus.hpp"

namespace modbus {

// Exact, case-sensitive inverse of kind_text; other words give nullopt, not a default kind.
std::optional<Kind> kind_of(std::string_view t) {
  if (t == "holding") return Kind::holding;
  if (t == "input") return Kind::input;
  if (t == "coil") return Kind::coil;
  if (t == "discrete") return Kind::discrete;
  return std::nullopt;
}

std::string_view kind_text(Kind k) {
  switch (k) {
    case Kind::holding: return "holding";
    case Kind::input: return "input";
    case Kind::coil: return "coil";
    case Kind::discrete: return "discrete";
  }
  return "";
}

// The Modbus read functions; 0 is not a valid function code and is reached only by a value outside
// the enum.
uint8_t function_code(Kind k) {
  switch (k) {
    case Kind::holding: return 3;
    case Kind::input: return 4;
    case Kind::coil: return 1;
    case Kind::discrete: return 2;
  }
  return 0;
}

// Both limits come to 250 data bytes: 125 registers of 16 bits, or 2000 single bits packed eight
// to a byte.
uint16_t max_quantity(Kind k) { return k == Kind::holding || k == Kind::input ? 125 : 2000; }

// True for failures where no answer came from the device; find_marker gives up on these and tries
// the next base on others.
bool unreachable(Fail why) {
  return why == Fail::lookup || why == Fail::connect || why == Fail::timeout || why == Fail::connection;
}

// Checks length and alphabet only, not structure or whether the name resolves. The colon admits
// IPv6 literals.
bool valid_host(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (unsigned char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::string exception_text(uint8_t code) {
  switch (code) {
    case 1: return "Das Gerät kennt diese Funktion nicht (Ausnahme 1)";
    case 2: return "Diese Registeradresse gibt es am Gerät nicht (Ausnahme 2)";
    case 3: return "Ungültige Anzahl oder ungültiger Wert (Ausnahme 3)";
    case 4: return "Fehler im Gerät (Ausnahme 4)";
    case 5: return "Das Gerät bearbeitet die Anfrage noch (Ausnahme 5)";
    case 6: return "Das Gerät ist beschäftigt (Ausnahme 6)";
    case 10: return "Gateway: kein Weg zum Gerät (Ausnahme 10)";
    case 11: return "Gateway: Gerät mit dieser Unit-ID antwortet nicht (Ausnahme 11)";
    // Codes without a text of their own keep their number, so 7 gives "Ausnahme 7 vom Gerät".
    default: return fmt::format("Ausnahme {} vom Gerät", code);
  }
}

const Timings& timings() {
  // Initialised once, on first use, so the returned reference stays valid afterwards.
  static const Timings t;
  return t;
}

}  // namespace modbus
