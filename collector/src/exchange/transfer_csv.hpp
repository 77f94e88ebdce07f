#pragma once
// CSV texts the page made, saved as new files under free names ("{}.csv", then "{} ({}).csv").
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace transfer {

// Longest CSV text taken, in bytes (20 MiB).
constexpr std::size_t kCsvLimit = 20971520;
// Longest base name, in characters.
constexpr std::size_t kCsvBaseChars = 120;

// The base name of a wanted CSV name: its file-name form (safe_file_name, ends trimmed), every
// trailing ".csv" removed, cut to its first 120 characters. Empty: no usable name.
std::string csv_base_name(std::string_view name);

// The file name of the n-th try: "{base}.csv" for n = 1, else "{base} ({n}).csv".
std::string csv_file_name(std::string_view base, unsigned n);

// Writes the bytes into a file created new in the folder (made with its parents when missing),
// under the first free name of csv_file_name. The name is claimed by the creation itself, so a
// name taken meanwhile moves on to the next counter and no file is ever overwritten. A failed
// write removes its file. The error text is the operating system's.
Result<std::filesystem::path> save_csv(const std::filesystem::path& folder, std::string_view base,
                                       std::string_view content);

}  // namespace transfer
