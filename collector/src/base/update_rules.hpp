#pragma once
// What both programs' updates agree on: version order, which addresses may be fetched, and the
// signature check of a download (minisign, prehashed, against the key built into the program, with
// a trusted comment naming the offered version). The collector's self-update and the desktop
// program's updater both use these, so a change here changes both.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/minisign.hpp"

namespace update_rules {

// The entry of a manifest's `platforms` these programs take.
inline constexpr std::string_view kPlatform = "linux-x86_64";

// "1.2.3" -> {1,2,3}; each piece trimmed, unsigned 32-bit decimal with an optional "+", else 0.
std::vector<std::uint32_t> parse_ver(std::string_view text);
// Compares as lists from the left; on an equal start the longer list is newer.
std::strong_ordering compare_ver(std::string_view a, std::string_view b);

// HTTPS, or plain HTTP to a loopback address (127.0.0.0/8, [::1]); nothing else is fetched.
Status url_allowed(std::string_view url);
// Whether the trusted comment names exactly this version: one of its words is "version:<version>".
bool names_version(std::string_view trusted_comment, std::string_view version);

// A public key and a signature, both read before anything is downloaded.
struct Signed {
  minisign::PublicKey key;
  minisign::Signature sig;
};
// Reads the key (Base64 of a public-key file) and the signature (Base64 of a signature file, as
// manifests carry it). Fails with "Schlüssel: …", "Signatur: …" or the Base64/UTF-8 reason.
Result<Signed> read_signed(std::string_view key_b64, std::string_view sig_b64);
// Whether the download with this hash is signed by the key and its trusted comment names `version`.
// Fails with the reason.
Status accept(const Signed& s, const minisign::Digest& digest, std::string_view version);

}  // namespace update_rules
