#pragma once
// The read-only Modbus TCP client as its callers outside the module see it: register kinds,
// read outcomes, the host check and the exception texts, and the asynchronous read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace modbus {

using ms = std::chrono::milliseconds;

enum class Kind { holding, input, coil, discrete };

// "holding", "input", "coil", "discrete"; nothing for any other text.
std::optional<Kind> kind_of(std::string_view text);
std::string_view kind_text(Kind k);
uint8_t function_code(Kind k);     // 3, 4, 1, 2
uint16_t max_quantity(Kind k);     // 125 for registers, 2000 for bits

// Why a read failed. The message of `error` is the German text for the user.
enum class Fail {
  input,       // quantity or address range: nothing was sent
  lookup,      // the host name gave no address
  connect,     // no connection (refused, unreachable, timed out)
  timeout,     // no complete answer in time; the connection was closed
  connection,  // the connection broke or carried nonsense twice; closed
  device,      // the device answered with an exception; the connection stays
};
struct Failure {
  Fail why;
  Error error;
};
// A device that did not answer, or could not be reached: asking it again at once is no use.
bool unreachable(Fail why);

using Values = std::vector<uint16_t>;
using ReadResult = std::variant<Values, Failure>;

// 1 to 253 bytes of ASCII letters, digits, ".", "-" and ":".
bool valid_host(std::string_view host);
// The German text of a Modbus exception code.
std::string exception_text(uint8_t code);

// Every wait of the Modbus client, the SunSpec discovery and the scan. Tests shorten them.
struct Timings {
  ms read{3000};        // a read of the read endpoint: each connect and each transaction
  ms sunspec{2500};     // a read of the SunSpec discovery
  ms identify{1500};    // a read of the scan's identification
  ms probe{600};        // the scan's reachability probe of one target
  ms sweep{10000};      // period of the pool's cleanup
  ms idle{30000};       // a link unused for longer than this is closed by the cleanup
  ms scan_budget{60000};  // after this, a scan starts no new probe or identification
};
const Timings& timings();

// Reads count values at addr from one unit of host:port. Runs on the runtime; done is called
// once, on an io thread. The host text is used as given (callers check it with valid_host).
void read(std::string host, uint16_t port, uint8_t unit, Kind kind, uint16_t addr, uint16_t count, ms timeout,
          std::function<void(ReadResult)> done);

}  // namespace modbus
