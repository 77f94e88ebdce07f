/*
 * Builds the window's addresses as plain strings: one for the local page, one that carries an
 * error text in its fragment.
 */
#include "desktop/address.hpp"

namespace desktop {

std::string page_address(uint16_t port, const std::string& lang) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?sl=" + lang;
}

std::string error_address(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "busvane://app/error.html#";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first: the bytes C3 A4 become "%C3%A4".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace desktop
