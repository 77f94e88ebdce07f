/*
 * Decides the display language in two steps: lang_setting reads the stored choice, and
 * effective_lang consults the request's Accept-Language value only when that choice is "auto".
 * Both test their candidates with supported, which compares exactly.
 */
#include "core/lang.hpp"

#include <algorithm>

#include "store/store.hpp"

namespace lang {

bool supported(std::string_view code) {
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

std::string lang_setting(const std::string& main_db) {
  auto db = store::open_readonly(main_db);
  if (!db) return "auto";
  auto v = store::get_meta(*db, "lang");
  if (v && supported(*v)) return *v;
  return "auto";
}

namespace {
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string effective_lang(std::string_view accept_language, std::string_view setting) {
  if (setting != "auto") return std::string(setting);
  for (unsigned char c : accept_language)
    if ((c < 0x20 && c != '\t') || c > 0x7e) return "en";  // not a usable header: as if absent
  std::string_view rest = accept_language;
  // Each pass cuts one entry off at the comma and reduces it to its lower-case primary tag. For
  // "pt-BR, DE;q=0.5" the first pass yields "pt", which is not supported, and the second yields
  // "de", which is returned.
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    piece = trim(piece.substr(0, piece.find(';')));
    piece = piece.substr(0, piece.find('-'));
    std::string code(piece);
    std::transform(code.begin(), code.end(), code.begin(),
                   [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); });
    if (supported(code)) return code;
    if (comma == std::string_view::npos) return "en";
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace lang
