// Device description blocks (DIBs) of search and description responses.
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "knxip/knxip.hpp"

namespace knxip {
namespace {

// Reads the chain of description blocks that a device sends about itself into one DeviceInfo and
// gives it as JSON. parse_dibs walks the blocks by their length bytes and hands the known types to
// read_device_info and read_families, which fill the same record in whatever order the blocks
// come.
constexpr char HEX[] = "0123456789ABCDEF";

std::string hex_bytes(ByteView b, std::string_view sep) {
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += sep;
    s += HEX[b[i] >> 4];
    s += HEX[b[i] & 0x0F];
  }
  return s;
}

std::string medium_text(uint8_t m) {
  switch (m) {
    case 0x02: return "TP";
    case 0x04: return "PL110";
    case 0x10: return "RF";
    case 0x20: return "IP";
    // An unknown medium is shown as its number, 0x06 as "0x06".
    default: {
      constexpr char lower[] = "0123456789abcdef";
      return std::string{'0', 'x', lower[m >> 4], lower[m & 0x0F]};
    }
  }
}

// Friendly name: up to the first zero byte, ISO 8859-1 to UTF-8, trimmed.
std::string latin1_name(ByteView b) {
  std::string s;
  for (uint8_t c : b) {
    if (c == 0) break;
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else {
      // Each Latin-1 byte from 0x80 up takes two UTF-8 bytes: 0xE4 becomes 0xC3 0xA4.
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return std::string(text::trim(s));
}

// Needs a block of at least 54 bytes, as the name field ends at 24 + 30; parse_dibs tests this.
void read_device_info(ByteView blk, DeviceInfo& d) {
  d.medium = medium_text(blk[2]);
  d.pa = pa_to_string(static_cast<uint16_t>((blk[4] << 8) | blk[5]));
  d.serial = hex_bytes(blk.subspan(8, 6), "");
  d.mac = hex_bytes(blk.subspan(18, 6), ":");
  d.name = latin1_name(blk.subspan(24, 30));
}

void read_families(ByteView blk, DeviceInfo& d) {
  // Pairs of family and version follow the two header bytes; an odd last byte is ignored.
  for (std::size_t i = 2; i + 1 < blk.size(); i += 2) {
    if (blk[i] == FAMILY_TUNNELLING) {
      d.tunnelling = true;
      d.tunnelling_version = blk[i + 1];
    } else if (blk[i] == FAMILY_ROUTING) {
      d.routing = true;
    }
  }
}

}  // namespace

std::optional<DeviceInfo> parse_dibs(ByteView b, const Endpoint& device) {
  DeviceInfo d;
  d.host = device.ip_text();
  d.port = device.port;
  bool have_info = false;
  while (b.size() >= 2) {
    const std::size_t len = b[0];
    // A length below 2 would not move past the block header, and 0 would loop forever. A bad
    // length ends the walk but keeps what was read before it.
    if (len < 2 || len > b.size()) break;
    const ByteView blk = b.first(len);
    if (blk[1] == DIB_SUPP_SVC_FAMILIES) {
      read_families(blk, d);
    } else if (blk[1] == DIB_DEVICE_INFO && len >= 54) {
      read_device_info(blk, d);
      have_info = true;
    }
    b = b.subspan(len);
  }
  if (!have_info) return std::nullopt;
  return d;
}

nlohmann::json DeviceInfo::to_json() const {
  return nlohmann::json{{"host", host},       {"port", port},       {"name", name},
                        {"pa", pa},           {"serial", serial},   {"mac", mac},
                        {"medium", medium},   {"tunnelling", tunnelling},
                        {"routing", routing}, {"tunnelling_version", tunnelling_version}};
}

nlohmann::json DeviceInfo::list_to_json(const std::vector<DeviceInfo>& list) {
  // Starting from an explicit array makes an empty list "[]" instead of null.
  auto a = nlohmann::json::array();
  for (const auto& d : list) a.push_back(d.to_json());
  return a;
}

}  // namespace knxip
