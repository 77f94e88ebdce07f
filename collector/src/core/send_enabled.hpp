#pragma once
// A plant's send flag.
#include <string>

namespace send_enabled {

// The plant database's meta `send_enabled` is exactly "1". A database that cannot be read, a
// missing row and any other value: false.
bool send_enabled(const std::string& db);

}  // namespace send_enabled
