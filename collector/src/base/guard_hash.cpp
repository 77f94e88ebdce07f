/*
 * Hashes text with OpenSSL's one-shot SHA-256 call and chains it: password to stored hash, stored
 * hash to login token, each step under its own prefix.
 */
#include "base/guard_hash.hpp"

#include <openssl/evp.h>

namespace guard {

std::string sha_hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    // High half first: byte 0x3f becomes "3f".
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

std::string password_hash(std::string_view password) {
  return sha_hex(std::string("qx-portal:").append(password));
}

std::string login_token(std::string_view hash) { return sha_hex(std::string("qx-ticket:").append(hash)); }

}  // namespace guard
