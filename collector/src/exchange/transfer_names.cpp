/*
 * Turns user text and the clock into names for files and headers, and finds the plant name in
 * project.json. archive_name joins the results: plant_name reads the document through data_folder,
 * safe_file_name cleans it and local_date supplies the day. Nothing is shared between calls.
 */
#include "exchange/transfer_names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/docfile.hpp"

namespace transfer {
namespace {

bool keeps(UChar32 c) {
  if (c == ' ' || c == '-' || c == '_' || c == '.' || c == '(' || c == ')') return true;
  // Letters of every script pass, so "Ä" stays, and "½" passes below as an other number. A
  // separate combining accent is neither: "e" followed by U+0301 becomes "e_".
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string local_time(const char* pattern) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t len = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c = 0;
    // Moves i past one whole character and sets c negative for malformed bytes. " Haus/1 " ends as
    // "Haus_1"; a name of spaces alone ends empty.
    U8_NEXT(s, i, len, c);
    if (c >= 0 && keeps(c))
      out.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    else
      out.push_back('_');
  }
  size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

std::string_view first_chars(std::string_view s, size_t n) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes are not counted. For "Büro" with n = 2, B and ü use up the count, and the
    // cut falls at the r, index 3, which keeps both bytes of ü.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (n == 0) return s.substr(0, i);
    --n;
  }
  return s;
}

std::string urlencode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half of the byte comes first: "ü" is C3 BC and becomes "%C3%BC".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> project_plant_name(std::string_view project_text) {
  auto j = nlohmann::json::parse(project_text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto p = j.find("project");
  if (p == j.end() || !p->is_object()) return std::nullopt;
  auto name = p->find("plantName");
  // Only an absent plantName falls back to name; one that is null or a number still counts as
  // present and gives nothing.
  if (name == p->end()) name = p->find("name");
  if (name == p->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

std::string plant_name(const std::filesystem::path& db) {
  auto text = docfile::read(data_folder(db) / "project.json");
  if (!text) return "Anlage";
  return project_plant_name(*text).value_or("Anlage");
}

std::string archive_name(std::string_view plant, std::string_view date) {
  // Only the plant part is cleaned: safe_file_name would turn the dash of the fixed text into "_".
  return safe_file_name(plant) + " \u2013 Busvane " + std::string(date) + ".bva";
}

std::string local_date() { return local_time("%Y-%m-%d"); }
std::string local_stamp() { return local_time("%Y-%m-%d %H.%M.%S"); }

std::filesystem::path data_folder(const std::filesystem::path& db) {
  auto parent = db.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace transfer
