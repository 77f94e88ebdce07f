// JSON values and direct text forms of the store's records, and the text forms of addresses.
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "store/store.hpp"

namespace store {

using nlohmann::json;

// Each byte gives two lower-case digits, high half first, so the bytes 0x0A 0xF3 become "0af3".
// With n of 0 the loop never runs and p is not read, so a null pointer is fine for empty data.
std::string hex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0F];
  }
  return out;
}

// Every value above 2 ends as "X", so the letter cannot be turned back into the number. The result
// points to a literal, which nobody has to free.
const char* apci_letter(uint16_t apci) {
  switch (apci) {
    case 0: return "R";
    case 1: return "A";
    case 2: return "W";
    default: return "X";
  }
}

// Builds the same record from a telegram in memory that tel_row builds from a database row, so a
// change to one conversion belongs in the other too. Microseconds become milliseconds with a
// fraction: 1700000000123456 gives 1700000000123.456. The group flag decides which of the two
// address forms the destination takes.
TelJson to_json(int64_t id, int64_t ts_us, const knxip::Telegram& t) {
  TelJson r;
  r.id = id;
  r.t = static_cast<double>(ts_us) / 1000.0;
  r.s = knxip::pa_to_string(t.src);
  r.d = t.is_group ? knxip::ga_to_string(t.dst) : knxip::pa_to_string(t.dst);
  r.a = apci_letter(t.apci);
  r.raw = hex(t.data.data(), t.data.size());
  r.sm = t.small;
  r.hop = t.hops;
  r.rep = t.repeated;
  r.g = t.is_group;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Direct text

namespace {

// Shortest text that reads back to the same double, laid out as the JSON writer lays it out
// (1700000000000.0, not 1.7e+12).
void put_double(std::string& out, double v) { text::json_number(v, out); }

void put_int(std::string& out, int64_t v) {
  // The longest int64_t text, the lowest negative value, takes 20 characters, so the conversion
  // cannot run out of room and ec needs no check. to_chars writes no terminator, hence the append
  // up to end.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void put_opt(std::string& out, const std::optional<uint8_t>& v) {
  if (v)
    put_int(out, *v);
  else
    out += "null";
}

void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// Members in declaration order: id, t, s, d, a, raw, sm, hop, rep, g.
void put_declared(std::string& out, const TelJson& r) {
  out += "{\"id\":";
  put_int(out, r.id);
  out += ",\"t\":";
  put_double(out, r.t);
  out += ",\"s\":";
  text::json_quote(r.s, out);
  out += ",\"d\":";
  text::json_quote(r.d, out);
  out += ",\"a\":";
  text::json_quote(r.a, out);
  out += ",\"raw\":";
  text::json_quote(r.raw, out);
  out += ",\"sm\":";
  put_opt(out, r.sm);
  out += ",\"hop\":";
  put_opt(out, r.hop);
  out += ",\"rep\":";
  put_bool(out, r.rep);
  out += ",\"g\":";
  put_bool(out, r.g);
  out += '}';
}

// Joins the rows with commas and leaves the member order to put; no rows give "[]". The 128 bytes
// per row are only an estimate to save reallocations, and longer rows still fit because the string
// grows.
template <class Put>
std::string array_text(const std::vector<TelJson>& rows, Put put) {
  std::string out;
  out.reserve(rows.size() * 128 + 2);
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    put(out, rows[i]);
  }
  out += ']';
  return out;
}

// An absent value becomes an explicit null, so the member or array position is still there for the
// reader.
json opt_json(const std::optional<uint8_t>& v) { return v ? json(*v) : json(nullptr); }
json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt_json(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// Members in key byte order: a, d, g, hop, id, raw, rep, s, sm, t.
void TelJson::append_sorted(std::string& out, const TelJson& r) {
  // The member names and commas are fixed text here, in put_declared and in the to_json for
  // TelJson, so a new field must be added to all three, and here at its sorted place.
  out += "{\"a\":";
  text::json_quote(r.a, out);
  out += ",\"d\":";
  text::json_quote(r.d, out);
  out += ",\"g\":";
  put_bool(out, r.g);
  out += ",\"hop\":";
  put_opt(out, r.hop);
  out += ",\"id\":";
  put_int(out, r.id);
  out += ",\"raw\":";
  text::json_quote(r.raw, out);
  out += ",\"rep\":";
  put_bool(out, r.rep);
  out += ",\"s\":";
  text::json_quote(r.s, out);
  out += ",\"sm\":";
  put_opt(out, r.sm);
  out += ",\"t\":";
  put_double(out, r.t);
  out += '}';
}

std::string TelJson::batch_to_text(const std::vector<TelJson>& rows) {
  return array_text(rows, put_declared);
}

std::string TelJson::list_to_text(const std::vector<TelJson>& rows) {
  return array_text(rows, &TelJson::append_sorted);
}

// ---------------------------------------------------------------------------------------------
// JSON values (objects order their members by key)

void to_json(json& j, const TelJson& r) {
  j = json{{"id", r.id}, {"t", r.t},     {"s", r.s},     {"d", r.d},
           {"a", r.a},   {"raw", r.raw}, {"sm", opt_json(r.sm)}, {"hop", opt_json(r.hop)},
           {"rep", r.rep}, {"g", r.g}};
}

void to_json(json& j, const EventJson& r) {
  j = json{{"t", r.t}, {"kind", r.kind}, {"text", r.text}};
}

void to_json(json& j, const SentJson& r) {
  j = json{{"t", r.t},
           {"ga", r.ga},
           {"kind", r.kind},
           {"data", opt_json(r.data)},
           {"label", opt_json(r.label)},
           {"ok", r.ok},
           {"confirmed", r.confirmed},
           {"tunnel_pa", opt_json(r.tunnel_pa)},
           {"error", opt_json(r.error)},
           {"client", opt_json(r.client)}};
}

// Readers can tell the values apart only by position, so the order must stay fixed; it follows the
// columns of kSyncSince. The time stays in the stored unit, not divided by 1000 as in TelJson.
void to_json(json& j, const TelSyncRow& r) {
  j = json::array({r.id, r.ts, r.kind, r.src, r.dst, r.grp, r.apci, opt_json(r.small), r.data,
                   opt_json(r.hop), r.rep, r.raw});
}

void to_json(json& j, const EventSyncRow& r) { j = json::array({r.id, r.ts, r.kind, r.text}); }

// The library converts each element through the to_json overloads above; an empty list becomes an
// empty array.
json TelJson::list_to_json(const std::vector<TelJson>& rows) { return json(rows); }
json EventJson::list_to_json(const std::vector<EventJson>& rows) { return json(rows); }
json SentJson::list_to_json(const std::vector<SentJson>& rows) { return json(rows); }

json DbStats::to_json() const {
  // For a table without telegrams, stats leaves first_ms and last_ms unset, so they appear as
  // null, while max_id is 0.
  return json{{"count", count},
              {"first_ms", opt_json(first_ms)},
              {"last_ms", opt_json(last_ms)},
              {"max_id", max_id},
              {"size_bytes", size_bytes}};
}

}  // namespace store
