/*
 * Decides whether a request may act from two independent inputs: the password hash in force and
 * the peer's address. The hash is looked up anew on each call and the expected cookie is derived
 * from it, so no list of sessions is kept here. The address tests build on one another: loopback
 * counts in every mode, the private ranges only in headless mode. admin_ok joins both inputs.
 */
#include "core/guard_core.hpp"

#include <openssl/crypto.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/text.hpp"
#include "core/flags.hpp"
#include "http/json_out.hpp"
#include "store/store.hpp"

namespace guard {
namespace {
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

std::string login_cookie(std::string_view hash) {
  return "bv_auth=" + login_token(hash) + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax";
}

bool password_fixed() { return env::get_nonempty("BV_PASSWORD").has_value(); }

std::optional<std::string> options_password() {
  std::ifstream in(env::addon_options_path(), std::ios::binary);
  if (!in) return std::nullopt;
  // With exceptions off, broken JSON yields a discarded value, which is not an object either, so
  // the next test covers both cases.
  auto j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("password");
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

AccessHash access_hash(const std::string& main_db) {
  // The first source found wins. This one and the options hold plain text and are hashed here; the
  // database row already holds the hash and is returned as stored.
  if (auto pw = env::get_nonempty("BV_PASSWORD")) return {AccessHash::set, password_hash(*pw)};
  if (auto pw = options_password()) return {AccessHash::set, password_hash(*pw)};
  // Only a readable database without a (non-empty) row means "no password"; anything else locks.
  auto db = store::open_readonly(main_db);
  if (!db) return {AccessHash::locked, {}};
  // Two layers: the outer one tells whether the read worked, the inner one whether the row exists.
  auto v = store::get_meta_checked(*db, "access_pw");
  if (!v) return {AccessHash::locked, {}};
  if (!*v || (*v)->empty()) return {AccessHash::none, {}};
  return {AccessHash::set, **v};
}

bool too_short(std::string_view trimmed) {
  const size_t chars = text::char_count(trimmed);
  // Zero characters pass, because the access-password endpoint takes an empty password as the wish
  // to remove it.
  return chars > 0 && chars < 6;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool has_auth(const http::Request& req, const AccessHash& h) {
  if (h.kind != AccessHash::set) return false;
  std::string expected = "bv_auth=" + login_token(h.hash);
  for (const auto& hd : req.headers) {
    if (!iequals(hd.name, "cookie")) continue;
    // One control byte (tab excepted) or non-ASCII byte discards this whole header; further Cookie
    // headers are still tried.
    bool clean = true;
    for (unsigned char c : hd.value)
      if ((c < 0x20 && c != '\t') || c > 0x7e) clean = false;
    if (!clean) continue;
    std::string_view v = hd.value;
    size_t pos = 0;
    // For "a=1; bv_auth=X" the first piece ends at 3, the second starts at 4 and loses its leading
    // space. After the last piece pos is size + 1, which ends the loop.
    while (pos <= v.size()) {
      size_t end = v.find(';', pos);
      if (end == std::string_view::npos) end = v.size();
      auto piece = v.substr(pos, end - pos);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      if (constant_time_equal(piece, expected)) return true;
      pos = end + 1;
    }
  }
  return false;
}

bool headless() {
  auto v = env::get("BV_HEADLESS");
  return (v && *v == "1") || flags::SERVER_MODE.load();
}

bool is_loopback(const http::Peer& p) {
  if (!p.v6) return p.bytes[0] == 127;
  static const std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return p.bytes == one;
}

namespace {
bool private_v4(const uint8_t* b, bool link_local_counts) {
  // The mask keeps the second byte's high half: 172.31 gives 16 and matches, 172.32 gives 32 and
  // does not.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (link_local_counts && b[0] == 169 && b[1] == 254);
}
}  // namespace

bool is_private(const http::Peer& p) {
  if (!p.v6) return private_v4(p.bytes.data(), true);
  const auto& b = p.bytes;
  if ((b[0] & 0xfe) == 0xfc) return true;                 // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  mapped = mapped && b[10] == 0xff && b[11] == 0xff;
  if (mapped) return private_v4(&b[12], false) || b[12] == 127;
  return false;
}

bool is_local(const http::Peer& p) {
  if (is_loopback(p)) return true;
  return headless() && is_private(p);
}

namespace {
http::Response not_local() { return http::error_json(403, "Nur am Rechner des Collectors selbst möglich"); }
}  // namespace

std::optional<http::Response> local_only(const http::Peer& p) {
  if (is_local(p)) return std::nullopt;
  return not_local();
}

std::optional<http::Response> loopback_only(const http::Peer& p) {
  if (is_loopback(p)) return std::nullopt;
  return not_local();
}

bool admin_ok(const std::string& main_db, const http::Request& req) {
  if (is_loopback(req.peer)) return true;
  // Without a password, or with a locked hash, the decision falls through to the address alone.
  auto h = access_hash(main_db);
  if (h.kind == AccessHash::set && has_auth(req, h)) return true;
  return is_local(req.peer);
}

}  // namespace guard
