#pragma once
// The port file beside the main database ("collector.port"): the port the collector listens on,
// in decimal.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.hpp"

namespace port_file {

// The port the file names (white space around it allowed); nothing when it cannot be read or
// holds anything else.
std::optional<uint16_t> read(const std::filesystem::path& path);
// Replaces the file in one step (see docfile::replace).
Status write(const std::filesystem::path& path, uint16_t port);

}  // namespace port_file
