#pragma once
// The process-wide links to other collectors and the companion address: how a given list and a
// typed address are cleaned, and the check that a collector answers at that address.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace links {

constexpr std::size_t kMaxLinks = 200;
constexpr std::size_t kNameChars = 80;
constexpr std::size_t kUrlChars = 200;

// The list a given `remotes` array stores: of its first 200 elements, in order, every object whose
// `name` is a text and whose `url` is a non-empty text, as {name, url} cut to 80 and 200 characters.
nlohmann::json clean_links(const nlohmann::json& given);

// The address as typed, without white space at either end and without trailing "/" (white space
// between trailing slashes goes too, so a text of spaces and slashes only gives "").
std::string trimmed_address(std::string_view typed);
// "http://" put in front unless it begins with "http://" or "https://"; ":8780" appended when
// fewer than two ":" are in it.
std::string normal_address(std::string_view trimmed);
// Every character is an ASCII letter or digit or one of . : / - [ ] _
bool address_chars_ok(std::string_view address);

struct CheckLimits {
  std::chrono::milliseconds timeout{4000};  // the whole call
  uint64_t max_body = 64 * 1024;
};
// GET {address}/api/ident without a cookie: true when it answers below 400 with a body that
// names "busvane-collector". No redirect is followed; a longer body fails. Blocks for at most
// the time-out: run it on the blocking pool.
bool companion_answers(const std::string& address, const CheckLimits& limits = {});

}  // namespace links
