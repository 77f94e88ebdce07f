/*
 * Stores a port as bare decimal text through docfile and reads it back through text::parse_port,
 * so "+8080" also reads as 8080.
 */
#include "base/port_file.hpp"

#include <string>

#include "base/docfile.hpp"
#include "base/text.hpp"

namespace port_file {

std::optional<uint16_t> read(const std::filesystem::path& path) {
  auto bytes = docfile::read(path);
  if (!bytes) return std::nullopt;
  return text::parse_port(text::trim(*bytes));
}

Status write(const std::filesystem::path& path, uint16_t port) {
  return docfile::replace(path, std::to_string(port));
}

}  // namespace port_file
