// cEMI frames: parsing received L_Data and busmonitor frames, building the group L_Data.req.
#include "knxip/knxip.hpp"

#include <algorithm>

namespace knxip {
namespace {

// Turns received cEMI bytes into telegrams or bus acknowledgements and builds the cEMI frame of an
// outgoing group request. parse_cemi does the length tests, skips the additional information and
// hands the rest to l_data or busmon, which index without tests of their own. Both pass the
// application part through take_tpdu to decode_tpdu, so the two frame layouts end in the same
// Telegram fields.
uint16_t apci_class(uint8_t tpci, uint8_t apci) {
  const unsigned a = ((tpci & 0x03u) << 8) | apci;
  if (a < 0x040) return APCI_GROUP_READ;
  if (a < 0x080) return APCI_GROUP_RESPONSE;
  if (a < 0x0C0) return APCI_GROUP_WRITE;
  // The other classes become 0x13 to 0x1F (0x0C0 gives 0x13, 0x3FF gives 0x1F), so they never
  // collide with the group codes 0 to 2.
  return static_cast<uint16_t>(0x10 + (a >> 6));
}

AckCode ack_code(uint8_t b) {
  switch (b) {
    case 0xCC: return AckCode::ack;
    case 0x0C: return AckCode::nack;
    case 0xC0: return AckCode::busy;
    default: return AckCode::other;
  }
}

// Fills the fields that come from the TPDU; the only allocation is the payload copy.
void take_tpdu(Telegram& t, ByteView tpdu) {
  const Tpdu d = decode_tpdu(tpdu);
  t.apci = d.apci;
  t.small = d.small;
  t.data.assign(d.data.begin(), d.data.end());
}

Telegram l_data(ByteView cemi, ByteView s, uint8_t code) {
  Telegram t;
  const uint8_t ctrl1 = s[0], ctrl2 = s[1];
  t.src = static_cast<uint16_t>((s[2] << 8) | s[3]);
  t.dst = static_cast<uint16_t>((s[4] << 8) | s[5]);
  // The length byte does not count the TPCI byte: a length of 1 gives cut = 9 and a TPDU of two
  // bytes. The caller guarantees seven bytes, so cut - 7 cannot wrap, and a truncated frame is
  // used as far as it goes.
  const std::size_t cut = std::min<std::size_t>(s.size(), std::size_t{s[6]} + 8);
  take_tpdu(t, s.subspan(7, cut - 7));
  t.is_group = (ctrl2 & 0x80) != 0;
  t.repeated = (ctrl1 & 0x20) == 0;
  t.hops = static_cast<uint8_t>((ctrl2 >> 4) & 0x07);
  t.kind = code == L_DATA_IND ? KIND_L_DATA_IND : KIND_L_DATA_CON;
  t.raw.assign(cemi.begin(), cemi.end());
  return t;
}

// Raw bus frame of a busmonitor indication (standard frames only); the last byte is the check byte.
Telegram busmon(ByteView cemi, ByteView s) {
  Telegram t;
  t.src = static_cast<uint16_t>((s[1] << 8) | s[2]);
  t.dst = static_cast<uint16_t>((s[3] << 8) | s[4]);
  const uint8_t npci = s[5];
  // Six header bytes and the TPCI byte precede the counted ones: npci 0xE1 gives end = 8, so the
  // TPDU is s[6] and s[7].
  const std::size_t end = std::min<std::size_t>(s.size() - 1, std::size_t{npci & 0x0Fu} + 7);
  take_tpdu(t, s.subspan(6, end - 6));
  t.is_group = (npci & 0x80) != 0;
  t.repeated = (s[0] & 0x20) == 0;
  t.hops = static_cast<uint8_t>((npci >> 4) & 0x07);
  t.kind = KIND_BUSMON;
  t.raw.assign(cemi.begin(), cemi.end());
  return t;
}

}  // namespace

Tpdu decode_tpdu(ByteView b) {
  Tpdu d;
  if (b.size() < 2) return d;
  d.apci = apci_class(b[0], b[1]);
  if (b.size() == 2) {
    // A read has no value, so small stays empty; a write with 0x81 gives 1.
    if (d.apci == APCI_GROUP_RESPONSE || d.apci == APCI_GROUP_WRITE) d.small = b[1] & 0x3F;
  } else {
    d.data = b.subspan(2);
  }
  return d;
}

Cemi parse_cemi(ByteView b) {
  if (b.size() < 2) return {};
  // b[1] is the length of the additional information; with 0 the frame proper starts at byte 2.
  const std::size_t start = 2 + std::size_t{b[1]};
  if (b.size() < start) return {};
  const ByteView s = b.subspan(start);
  switch (b[0]) {
    case L_DATA_IND:
    case L_DATA_CON:
      if (s.size() < 7) return {};
      return l_data(b, s, b[0]);
    case L_BUSMON_IND:
      if (s.size() == 1) return ack_code(s[0]);
      if (s.size() < 8 || (s[0] & 0x80) == 0) return {};
      return busmon(b, s);
    default:
      return {};
  }
}

Bytes group_request(uint16_t ga, const GroupValue& value) {
  const Bytes* data = nullptr;
  uint8_t apci = 0x00;
  if (const auto* sm = std::get_if<GroupValue::Small>(&value.v)) {
    apci = static_cast<uint8_t>(0x80 | (sm->value & 0x3F));
  } else if (const auto* by = std::get_if<GroupValue::Bytes>(&value.v)) {
    apci = 0x80;
    data = &by->data;
  }
  const std::size_t n = data ? data->size() : 0;
  Bytes out;
  out.reserve(11 + n);
  // The length byte counts the APCI byte and the data: 1 for a read or small value, 3 for two data
  // bytes.
  out = {L_DATA_REQ, 0x00, 0xBC, 0xE0, 0x00, 0x00, static_cast<uint8_t>(ga >> 8),
         static_cast<uint8_t>(ga & 0xFF), static_cast<uint8_t>(n + 1), 0x00, apci};
  if (data) out.insert(out.end(), data->begin(), data->end());
  return out;
}

}  // namespace knxip
