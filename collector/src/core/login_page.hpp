#pragma once
// The login page that the guard shows in place of a page that needs a login.
#include <string>
#include <string_view>

namespace guard {
// The page in one of de, en, nl, fr, it, es (any other code: English). `prefix` goes in front of
// every path the page uses (icons, /api/login); the caller passes only a checked prefix.
std::string login_page(std::string_view lang, std::string_view prefix);
}  // namespace guard
