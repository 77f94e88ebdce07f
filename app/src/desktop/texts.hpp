#pragma once
// The desktop program's own texts in six languages, and the language choice.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace desktop {

// The text of `key` ("menu", "title", "install", "later", "available", "new", "restart",
// "current", "failed", "quit") for the two-letter code; English for any other language, the empty
// text for an unknown key. "{0}" and "{1}" are placeholders the callers replace.
std::string t(std::string_view lang, std::string_view key);

// Replaces the first "{0}" (or "{1}") of `text` with `value`.
std::string fill(std::string text, std::string_view placeholder, std::string_view value);

// The user's language: the first word of LANGUAGE, LC_ALL, LC_MESSAGES, LANG (in this order) whose
// part before "-" or "_" is one of de, en, nl, fr, it, es; "en" when none is.
std::string system_lang();
// The same on given values (each split into words of ASCII letters, "-" and "_").
std::string lang_from(std::initializer_list<std::string_view> values);

// The collector's language setting from GET /api/lang on `port` when it is a text other than
// "auto"; otherwise system_lang().
std::string app_lang(uint16_t port);

}  // namespace desktop
