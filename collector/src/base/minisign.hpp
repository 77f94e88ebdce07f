#pragma once
// minisign signatures, checked with libsodium: Ed25519 over the BLAKE2b-512 hash of a file (the
// "prehashed" form), plus the global signature that binds the trusted comment to it. The legacy
// form (Ed25519 over the whole file) is read but never accepted. Shared by the collector's
// self-update and the desktop program, so it needs neither Beast nor SQLite.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace minisign {

using KeyId = std::array<uint8_t, 8>;
using Digest = std::array<uint8_t, 64>;  // BLAKE2b-512

// The key line of a public-key file: "Ed", key id, Ed25519 public key.
struct PublicKey {
  KeyId id{};
  std::array<uint8_t, 32> key{};
};

// The four lines of a signature file.
struct Signature {
  bool prehashed = false;         // "ED"; the legacy form is "Ed"
  KeyId id{};
  std::array<uint8_t, 64> sig{};  // over the hash (prehashed) or the file itself (legacy)
  std::string trusted_comment;    // the text after "trusted comment: "
  std::array<uint8_t, 64> global{};  // over sig followed by the trusted comment
};

// Standard Base64 (RFC 4648 alphabet with padding); fails with "Ungültiges Base64".
Result<std::string> base64_decode(std::string_view text);

// The text of a public-key file: an "untrusted comment: " line, then the key line.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
Result<Signature> parse_signature(std::string_view file_text);

// BLAKE2b-512 fed piece by piece, so a file is hashed while it streams past.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view piece);
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Whether `sig` is a prehashed signature of `key` over the file with this hash, and its global
// signature holds for the trusted comment. Fails with the reason (another key, the legacy form,
// a bad signature, a bad global signature).
Status verify_digest(const PublicKey& key, const Signature& sig, const Digest& digest);
// verify_digest over the hash of `data`.
Status verify(const PublicKey& key, const Signature& sig, std::string_view data);

}  // namespace minisign
