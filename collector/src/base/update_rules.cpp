/*
 * Decides whether an update may be fetched and accepted. compare_ver orders versions, url_allowed
 * judges an address, and read_signed turns the manifest's texts into a key and a signature. accept
 * needs the finished digest, so it comes after the whole download has been hashed.
 */
#include "base/update_rules.hpp"

#include <cctype>
#include <charconv>

#include "base/text.hpp"

namespace update_rules {
namespace {

// Base64, then UTF-8 text.
Result<std::string> decode_text(std::string_view b64) {
  auto bytes = minisign::base64_decode(b64);
  if (!bytes) return bytes.error();
  if (!text::valid_utf8(*bytes)) return Error("Ungültiges UTF-8");
  return bytes;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<std::uint32_t> parse_ver(std::string_view s) {
  std::vector<std::uint32_t> out;
  std::string_view rest = text::trim(s);
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view piece = text::trim(rest.substr(0, dot));
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // from_chars stops at the first non-digit, so a piece counts only when read to its end:
    // "3-rc1" gives 0, as do an empty piece and one above 4294967295. "1.x.3" becomes {1,0,3}.
    bool whole = ec == std::errc() && p == piece.data() + piece.size() && !piece.empty();
    out.push_back(whole ? v : 0);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return out;
}

std::strong_ordering compare_ver(std::string_view a, std::string_view b) { return parse_ver(a) <=> parse_ver(b); }

Status url_allowed(std::string_view url) {
  auto refused = [&] { return Error("Update nur über HTTPS erlaubt: " + std::string(url)); };
  if (lower(url.substr(0, 8)) == "https://") return {};
  if (lower(url.substr(0, 7)) != "http://") return refused();
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return refused();
  std::string_view host;
  // An IPv6 host has colons of its own, so it ends at "]" rather than at the first ":".
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return refused();
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host == "[::1]") return {};
  // Names are not resolved, so "localhost" is refused.
  auto ip = text::parse_ipv4(host);
  if (ip && (*ip)[0] == 127) return {};
  return refused();
}

bool names_version(std::string_view trusted_comment, std::string_view version) {
  const std::string want = "version:" + std::string(version);
  size_t i = 0;
  while (i < trusted_comment.size()) {
    size_t a = trusted_comment.find_first_not_of(" \t", i);
    if (a == std::string_view::npos) break;
    size_t b = trusted_comment.find_first_of(" \t", a);
    // Whole words are compared, so "version:1.2.3" does not pass for version 1.2.
    if (trusted_comment.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a) == want) return true;
    i = b == std::string_view::npos ? trusted_comment.size() : b;
  }
  return false;
}

Result<Signed> read_signed(std::string_view key_b64, std::string_view sig_b64) {
  auto key_text = decode_text(key_b64);
  if (!key_text) return key_text.error();
  auto key = minisign::parse_public_key(*key_text);
  if (!key) return Error("Schlüssel: " + key.error().message);
  // base64_decode refuses surrounding blanks and line breaks, so they are trimmed first. The
  // decoded text is a signature file whose own signature lines are Base64 again.
  auto sig_text = decode_text(text::trim(sig_b64));
  if (!sig_text) return sig_text.error();
  auto sig = minisign::parse_signature(*sig_text);
  if (!sig) return Error("Signatur: " + sig.error().message);
  return Signed{*key, *sig};
}

Status accept(const Signed& s, const minisign::Digest& digest, std::string_view version) {
  // The comment counts only once verify_digest has checked the signature over it. A validly signed
  // file whose comment names 1.2.2 is still refused when 1.2.3 is offered.
  Status verified = minisign::verify_digest(s.key, s.sig, digest);
  if (verified && !names_version(s.sig.trusted_comment, version))
    return Error("vertrauenswürdiger Kommentar nennt nicht version:" + std::string(version));
  return verified;
}

}  // namespace update_rules
