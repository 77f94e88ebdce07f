/*
 * Chooses the language of a request from the stored setting and the Accept-Language header. A
 * setting other than "auto" is returned unchecked, so the code test happens when it is read from
 * the database; otherwise the header's entries are tried from left to right.
 */
#include "lang.hpp"

#include <array>

#include "store.hpp"

namespace lang {
namespace {

constexpr std::array<std::string_view, 6> kCodes = {"de", "en", "nl", "fr", "it", "es"};

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A header value with anything but printable ASCII and tab is not read at all.
bool readable(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace

bool is_code(std::string_view text) {
  for (auto c : kCodes)
    if (text == c) return true;
  return false;
}

std::string lang_setting(const std::string& main_db) {
  auto db = store::open_readonly(main_db);
  if (!db) return "auto";
  auto v = store::get_meta(*db, "lang");
  return v && is_code(*v) ? *v : "auto";
}

std::string effective_lang(std::string_view accept_language, std::string_view setting) {
  if (setting != "auto") return std::string(setting);
  if (!readable(accept_language)) return "en";
  std::string_view rest = accept_language;
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    // Parameters go first, then blanks, then the region: in "pt-BR, EN-us;q=0.8" the first entry
    // gives "pt", which is not supported, and the second "EN", lowered to "en". An empty header
    // gives one empty piece and ends at the default.
    piece = trim(piece.substr(0, piece.find(';')));
    piece = piece.substr(0, piece.find('-'));
    std::string code(piece);
    for (char& c : code)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (is_code(code)) return code;
    if (comma == std::string_view::npos) return "en";
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace lang
