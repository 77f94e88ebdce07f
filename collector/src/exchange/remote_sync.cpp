// One sync request to a customer's collector and the reading of its answer.
#include <charconv>

#include "base/guard_hash.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "exchange/remote.hpp"

namespace remote {
namespace {

const char* const kUnreadable =
    "Antwort nicht lesbar ({}) – Kunden-Collector zu alt? Bitte auf 0.1.35 oder neuer aktualisieren.";

std::string unreadable(const std::string& why) {
  std::string s = kUnreadable;
  s.replace(s.find("{}"), 2, why);
  return s;
}

// A JSON integer within lo..hi.
template <class T>
bool int_in(const nlohmann::json& j, int64_t lo, int64_t hi, T& out) {
  int64_t v = 0;
  // The JSON library keeps non-negative integers as unsigned, so they need their own branch; a
  // value above INT64_MAX is refused before the cast could turn it negative. A number such as 5.0
  // counts as a float and is refused.
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    v = static_cast<int64_t>(u);
  } else if (j.is_number_integer()) {
    v = j.get<int64_t>();
  } else {
    return false;
  }
  // Checked before the narrowing cast: for an 8-bit field 256 would otherwise arrive as 0.
  if (v < lo || v > hi) return false;
  out = static_cast<T>(v);
  return true;
}

template <class T>
bool opt_in(const nlohmann::json& j, int64_t lo, int64_t hi, std::optional<T>& out) {
  // Null is valid and means "no value"; anything else must be an integer in range.
  if (j.is_null()) {
    out.reset();
    return true;
  }
  T v{};
  if (!int_in(j, lo, hi, v)) return false;
  out = v;
  return true;
}

bool tel_row(const nlohmann::json& j, store::TelSyncRow& r) {
  // Columns are read by position, so a row with more or fewer than 12 is refused. The chain stops
  // at the first bad column and may leave `r` partly filled; read_sync() then drops the whole
  // answer. The ", true" lets an assignment stand as a link of the chain.
  if (!j.is_array() || j.size() != 12) return false;
  return int_in(j[0], INT64_MIN, INT64_MAX, r.id) && int_in(j[1], INT64_MIN, INT64_MAX, r.ts) &&
         int_in(j[2], 0, 255, r.kind) && int_in(j[3], 0, 65535, r.src) && int_in(j[4], 0, 65535, r.dst) &&
         int_in(j[5], 0, 255, r.grp) && int_in(j[6], 0, 65535, r.apci) && opt_in(j[7], 0, 255, r.small) &&
         j[8].is_string() && (r.data = j[8].get<std::string>(), true) && opt_in(j[9], 0, 255, r.hop) &&
         int_in(j[10], 0, 255, r.rep) && j[11].is_string() && (r.raw = j[11].get<std::string>(), true);
}

bool ev_row(const nlohmann::json& j, store::EventSyncRow& r) {
  // The kind may be any text here; on_answer() picks out the kinds it copies.
  if (!j.is_array() || j.size() != 4) return false;
  return int_in(j[0], INT64_MIN, INT64_MAX, r.id) && int_in(j[1], INT64_MIN, INT64_MAX, r.ts) &&
         j[2].is_string() && j[3].is_string() && (r.kind = j[2].get<std::string>(), true) &&
         (r.text = j[3].get<std::string>(), true);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base_address(const tunnel::IfaceConfig& cfg) {
  std::string host(text::trim(cfg.host));
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(cfg.port);
}

std::string cookie(const std::optional<std::string>& key) {
  return "bv_auth=" + guard::login_token(key.value_or(""));
}

int64_t meta_i64(const std::string& db, std::string_view key) {
  auto conn = store::open_readonly(db);
  if (!conn) return 0;
  auto v = store::get_meta(*conn, key);
  if (!v) return 0;
  std::string_view s = *v;
  const bool plus = s.starts_with('+');  // from_chars takes a '-' but no '+'
  if (plus) s.remove_prefix(1);
  // Refuses "+-5", which would be read as -5 once the plus is gone.
  if (s.empty() || (plus && s.front() == '-')) return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a number: "12a" gives 0, and so does a value too large for 64 bits. For
  // a cursor, 0 means copying from the start.
  return (ec == std::errc() && end == s.data() + s.size()) ? n : 0;
}

knxip::Bytes unhex(std::string_view text) {
  knxip::Bytes out;
  out.reserve(text.size() / 2);
  // Goes by pairs: "0A1" gives the byte 0A, and the single 1 at the end is not reached.
  for (size_t i = 0; 2 * i + 2 <= text.size(); ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    // Drops the pair, not the text: "0AxxFF" gives the two bytes 0A and FF.
    if (hi < 0 || lo < 0) continue;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

Result<SyncAnswer> read_sync(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());  // the reader's own account of what is wrong
  }
  if (!j.is_object()) return Error("kein JSON-Objekt");
  SyncAnswer a;
  auto tel = j.find("tel");
  auto ev = j.find("ev");
  if (tel == j.end() || !tel->is_array()) return Error("Feld tel fehlt");
  if (ev == j.end() || !ev->is_array()) return Error("Feld ev fehlt");
  // One bad row refuses the whole answer. Leaving it out instead would let the cursor move past
  // it, and it would not be asked for again. The error text counts rows from 1.
  a.tel.resize(tel->size());
  for (size_t i = 0; i < tel->size(); ++i)
    if (!tel_row((*tel)[i], a.tel[i])) return Error("Telegrammzeile " + std::to_string(i + 1) + " ungültig");
  a.ev.resize(ev->size());
  for (size_t i = 0; i < ev->size(); ++i)
    if (!ev_row((*ev)[i], a.ev[i])) return Error("Ereigniszeile " + std::to_string(i + 1) + " ungültig");
  if (auto it = j.find("iface"); it != j.end()) a.iface = std::move(*it);
  if (auto it = j.find("version"); it != j.end()) {
    if (!it->is_string()) return Error("Feld version ist kein Text");
    a.version = it->get<std::string>();
  }
  if (auto it = j.find("epoch"); it != j.end()) {
    // A missing epoch is allowed, but one of another type is an error and not taken as missing.
    if (!it->is_string()) return Error("Feld epoch ist kein Text");
    a.epoch = it->get<std::string>();
  }
  return a;
}

Fetch fetch(const std::string& url, const std::string& cookie_text, const Timings& t) {
  httpc::Options opt;
  opt.connect_timeout = t.connect;
  opt.timeout = t.sync_total;
  opt.max_body = kMaxAnswer;
  auto out = httpc::get(url, {{"Cookie", cookie_text}}, opt);
  if (!out) {
    const auto& e = out.error();
    if (e.kind == httpc::Kind::unreachable) return Failure{"nicht erreichbar – VPN verbunden?"};
    // An answer over kMaxAnswer is reported in the same words as one that cannot be parsed.
    if (e.kind == httpc::Kind::too_large) return Failure{unreadable(e.text)};
    return Failure{e.text};
  }
  const auto& r = out.value();
  // Kept apart from the other failures because the pull task then shows the password message and
  // waits longer, 30 s instead of 10 s by default.
  if (r.status == 401) return Unauthorized{};
  if (r.status == 404) return Failure{"Kunden-Collector zu alt – bitte auf 0.1.35 oder neuer aktualisieren"};
  if (r.status >= 400) return Failure{"HTTP " + std::to_string(r.status)};
  auto answer = read_sync(r.body);
  if (!answer) return Failure{unreadable(answer.error().message)};
  // Moves the rows out instead of copying a page of up to thousands of them.
  return std::move(answer.value());
}

}  // namespace remote
