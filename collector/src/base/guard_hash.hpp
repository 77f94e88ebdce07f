#pragma once
// The hashes behind the access password: what is stored for a password and what its login cookie
// carries. Shared by the guard and the unattended set-up.
#include <string>
#include <string_view>

namespace guard {

// Lower-case hex SHA-256 of the text's bytes.
std::string sha_hex(std::string_view text);
// The stored form of a password: sha_hex("qx-portal:" + password).
std::string password_hash(std::string_view password);
// The login token for an access hash: sha_hex("qx-ticket:" + hash).
std::string login_token(std::string_view hash);

}  // namespace guard
