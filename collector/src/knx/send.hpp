#pragma once
// Group telegram sending (namespace knx::send: inside knx, as a namespace send at the top would clash with the socket
// function of the same name): a short KNXnet/IP tunnelling connection of its own, opened for one
// group read or write and closed again, independent of the plant's capture connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "knxip/knxip.hpp"

namespace knx::send {

// Outcome of one telegram once the tunnel work has run.
struct SendResult {
  bool ok = false;         // the interface took the telegram and the bus reported no failure
  bool confirmed = false;  // the bus confirmed it
  uint64_t ms = 0;         // duration of the tunnel work
  std::string tunnel_pa;   // the tunnel's individual address, empty when none was given
  std::optional<std::string> error;

  nlohmann::json to_json() const;  // five members in key order, `error` null when absent
};

struct Timings {
  std::chrono::milliseconds connect{3000};     // CONNECT_RESPONSE
  std::chrono::milliseconds ack{1000};         // TUNNELLING_ACK, per sending
  unsigned attempts = 2;                       // sendings of the telegram
  std::chrono::milliseconds confirm{3000};     // L_Data.con, from the acknowledgement on
  std::chrono::milliseconds disconnect{500};   // DISCONNECT_RESPONSE
};

// Opens the tunnel to host:port, sends the group telegram, waits for its acknowledgement and
// confirmation, and closes the tunnel. `done` runs once, on an io thread. Every failure comes
// back as a result with `ok` false and the failure's text in `error`.
void send_inner(std::string host, uint16_t port, uint16_t ga, knxip::GroupValue value,
                std::function<void(SendResult)> done, Timings timings = {});

// ---- pieces of the exchange (pure) ----

// The status of a TUNNELLING_ACK for sequence 0 on the channel; nothing for any other datagram.
std::optional<uint8_t> ack_status(knxip::ByteView datagram, uint8_t channel);

enum class Con { none, positive, negative };
// Whether a cEMI frame is the bus confirmation (L_Data.con) of a telegram to the group address.
Con confirmation(knxip::ByteView cemi, uint16_t ga);

// ---- the request of POST /api/send ----

// Data bytes of a hex text: only 0-9, a-f and A-F count; 1 to 14 whole bytes.
std::optional<knxip::Bytes> parse_hex(std::string_view text);
// The sent log's data text: "" for a read, "0x" and two digits for a small value, else hex.
std::string data_text(const knxip::GroupValue& value);
// The event text of one sent telegram.
std::string event_text(bool read, std::string_view ga, std::string_view label, std::string_view client,
                       bool ok);

}  // namespace knx::send
