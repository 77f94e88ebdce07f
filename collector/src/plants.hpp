#pragma once
// Plants: start-up of every plant and the root route table.
#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "http/http.hpp"

namespace plants {
std::string default_db_path();
// Starts "main" and every listed plant; returns the root handler (main's table + forwarding).
Result<http::Handler> start_all(const std::string& main_db, const std::optional<std::string>& ui,
                                uint16_t port);
// Keep-awake and the self-update thread.
void after_start(const std::string& main_db);
http::ServerOptions server_options();
}  // namespace plants
