#pragma once
// The collector's language setting and the language of one request.
#include <string>
#include <string_view>

namespace lang {

// The six languages of the page, in the order Accept-Language is matched against.
inline constexpr std::string_view kCodes[] = {"de", "en", "nl", "fr", "it", "es"};
bool supported(std::string_view code);

// Meta `lang` of the main database when it is exactly one of the six codes; "auto" otherwise
// (also when the database cannot be opened). Opens its own read-only connection.
std::string lang_setting(const std::string& main_db);

// The setting itself unless it is "auto"; for "auto" the first of the six codes named in the
// Accept-Language value (header order decides, quality values are not read), "en" when none is.
// Pass the first Accept-Language header's value, or "" when there is none.
std::string effective_lang(std::string_view accept_language, std::string_view setting);

}  // namespace lang
