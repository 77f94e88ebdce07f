#pragma once
// Small documents beside a plant database (notes, project): read whole, replaced in one step.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace docfile {

// The document's path: `name` in the folder of the plant database `db`.
std::filesystem::path beside(const std::string& db, std::string_view name);

// The whole file. The error text is the operating system's.
Result<std::string> read(const std::filesystem::path& path);

// Writes the bytes to a temporary file of its own in the same folder ("<name>.tmp.<pid>.<n>"),
// flushes it to disk, renames it over `path` and flushes the folder. Concurrent replacements each
// use their own temporary file, so the result is always the complete text of one of them. On
// failure `path` keeps its previous content and the temporary file is removed; the error text is
// the operating system's.
Status replace(const std::filesystem::path& path, std::string_view bytes);

// Writes every byte to the descriptor (interrupted writes go on); false with errno set on failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace docfile
