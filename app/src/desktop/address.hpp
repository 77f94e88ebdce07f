#pragma once
// The two addresses the window opens.
#include <cstdint>
#include <string>

namespace desktop {

// "http://127.0.0.1:<port>/?sl=<lang>"
std::string page_address(uint16_t port, const std::string& lang);
// "busvane://app/error.html#" + the text's UTF-8 bytes: ASCII letters and digits as they are, every
// other byte as "%" and two upper-case hexadecimal digits.
std::string error_address(const std::string& text);

}  // namespace desktop
