/*
 * Feeds one input to the codec's parsers and compares what comes back with that input: returned
 * views must lie within it, lengths must agree with it, and decoded numbers must stay in range.
 * The checks keep no state and do not depend on one another, so a caller may run them in any
 * order. A parser that rejects the input passes, except where a check says when rejection itself
 * is right or wrong.
 */
#pragma once
// Properties every codec parser keeps on any input, shared by the fuzz targets and the unit tests.
// Each check returns nullptr when the property holds, else a short description of the breach.
#include <algorithm>
#include <string>
#include <string_view>

#include "knxip/knxip.hpp"
#include "base/text.hpp"

namespace knxip_checks {

// An empty part passes whatever its pointer is, so a parser may return a default view. Otherwise
// both ends count: in a 10-byte whole, 4 bytes from offset 6 end at 10 and pass, 5 bytes do not.
inline bool inside(knxip::ByteView part, knxip::ByteView whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

inline const char* check_tpdu(knxip::ByteView b) {
  const knxip::Tpdu d = knxip::decode_tpdu(b);
  if (!inside(d.data, b)) return "tpdu data outside the input";
  // A small value has at most six bits and stands in place of data bytes, so the two must not
  // appear together.
  if (d.small && (*d.small > 0x3F || !d.data.empty())) return "tpdu small value malformed";
  if (b.size() < 2 && d.apci != knxip::APCI_NONE) return "apci without an apci byte";
  return nullptr;
}

// Only telegrams and acknowledgements are examined; whatever else the variant can hold passes.
inline const char* check_cemi(knxip::ByteView b) {
  const knxip::Cemi c = knxip::parse_cemi(b);
  if (const auto* t = std::get_if<knxip::Telegram>(&c)) {
    // With both end iterators given, std::equal also compares the lengths, so a shortened `raw`
    // fails too.
    if (!std::equal(t->raw.begin(), t->raw.end(), b.begin(), b.end())) return "raw differs from input";
    if (t->hops > 7) return "hops above 7";
    if (t->kind < 1 || t->kind > 3) return "bad kind";
    if (t->small && (*t->small > 0x3F || !t->data.empty())) return "small value malformed";
    if (t->small && t->apci != knxip::APCI_GROUP_RESPONSE && t->apci != knxip::APCI_GROUP_WRITE)
      return "small value on a class without one";
    // At least 11 bytes of the frame are not data: a 12-byte frame can carry one data byte, not
    // two.
    if (!t->data.empty() && t->data.size() + 11 > b.size()) return "data longer than the frame allows";
    if (t->apci != knxip::APCI_NONE && t->apci > 0x1F) return "apci code out of range";
  } else if (const auto* a = std::get_if<knxip::AckCode>(&c)) {
    if (static_cast<int>(*a) > 3) return "ack code out of range";
  }
  return nullptr;
}

inline const char* check_frame(knxip::ByteView b) {
  const auto f = knxip::parse_frame(b);
  if (!f) return nullptr;
  if (!inside(f->body, b)) return "body outside the datagram";
  // Bytes 4 and 5 hold the total length, high byte first, including the six header bytes: 0x00
  // 0x1A is 26 and leaves a body of 20. Reading them relies on parse_frame having refused anything
  // shorter than a header.
  if (f->body.size() + 6 != static_cast<std::size_t>((b[4] << 8) | b[5])) return "body length differs";
  const auto again = knxip::frame(f->service, f->body);
  // Only as many bytes as the rebuilt frame has are compared, so bytes after the frame's end are
  // not a breach.
  if (!std::equal(again.begin(), again.end(), b.begin(), b.begin() + again.size()))
    return "rebuilt frame differs";
  return nullptr;
}

// The last four parsers have their results discarded: for them the check is only that they return
// on any body.
inline const char* check_bodies(knxip::ByteView b) {
  const auto r = knxip::parse_connect_response(b);
  if ((b.size() < 2) != (r.outcome == knxip::ConnectResponse::too_short)) return "too_short wrong";
  // This holds in one direction: `accepted` requires 14 bytes and status 0, but such a body may
  // still get another outcome.
  if (r.outcome == knxip::ConnectResponse::accepted && (b.size() < 14 || r.status != 0))
    return "accepted without a full CRD";
  if (const auto t = knxip::parse_tunnelling_request(b); t && !inside(t->cemi, b)) return "cemi outside body";
  // Four bytes precede the cEMI part, so a 20-byte body must give 16.
  if (const auto t = knxip::parse_tunnelling_request(b); t && t->cemi.size() + 4 != b.size())
    return "cemi length differs";
  (void)knxip::parse_tunnelling_ack(b);
  (void)knxip::parse_connectionstate_response(b);
  (void)knxip::parse_disconnect_request(b);
  (void)knxip::parse_routing_lost(b);
  return nullptr;
}

// The sender is fixed so that the host text in the result can be compared with a known address.
inline const char* check_dibs(knxip::ByteView b) {
  const knxip::Endpoint sender{{10, 0, 0, 1}, 3671};
  const auto d = knxip::parse_dibs(b, sender);
  if (d && (d->serial.size() != 12 || d->mac.size() != 17 || d->host != "10.0.0.1"))
    return "device fields malformed";
  if (d && knxip::parse_pa(d->pa) == std::nullopt) return "device address text unreadable";
  const auto s = knxip::parse_search_response(b, sender);
  // 8 + 54 = 62, so a body of 61 bytes must not produce a device.
  if (s && b.size() < 8 + 54) return "device from a response too short to hold one";
  return nullptr;
}

// The round trip compares values, not text: an address may be written in another form than the one
// it is printed in, as long as both parse to the same number.
inline const char* check_address(std::string_view text) {
  if (const auto ga = knxip::parse_ga(text); ga && knxip::parse_ga(knxip::ga_to_string(*ga)) != ga)
    return "group address does not round-trip";
  if (const auto pa = knxip::parse_pa(text); pa && knxip::parse_pa(knxip::pa_to_string(*pa)) != pa)
    return "individual address does not round-trip";
  const auto t = text::trim(text);
  if (t.size() > text.size() || (!t.empty() && (t.data() < text.data() || t.data() + t.size() > text.data() + text.size())))
    return "trim outside the text";
  return nullptr;
}

}  // namespace knxip_checks
