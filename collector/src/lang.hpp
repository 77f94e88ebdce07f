#pragma once
// The collector's language: the stored setting (one for all plants, in the main database) and the
// language of one request.
#include <string>
#include <string_view>

namespace lang {

// de, en, nl, fr, it or es, exactly (lower case).
bool is_code(std::string_view text);

// The main database's meta `lang` when it is one of the six codes; "auto" otherwise, also when the
// database cannot be read.
std::string lang_setting(const std::string& main_db);

// The setting when it names a language; for "auto" the first supported language of the
// Accept-Language value (order decides, quality values are not read), else "en".
std::string effective_lang(std::string_view accept_language, std::string_view setting);

}  // namespace lang
