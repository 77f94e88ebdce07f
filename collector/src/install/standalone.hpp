#pragma once
// Setting the collector up for unattended operation ("Dauerbetrieb") with its standalone copy, and
// removing that again. Both block and run in the caller's thread (the command line, or the setup
// page's blocking pool).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace standalone {

// Prepares the main database for a server (access password, server mode, lock-local), asks a plain
// collector of the same data folder to quit, and installs the standalone copy as the user service.
// A password (trimmed) must have at least 6 characters; without one, an access hash must already be
// stored or BV_PASSWORD be set — its hash is then stored, so the service (which does not get
// BV_PASSWORD) stays protected.
Status setup_standalone(const std::optional<std::string>& password, bool lock_local);

// Switches server mode off and removes the service and the standalone copy. The recordings and the
// access password stay.
Status remove_standalone();

// BV_DB when set and not empty, else the default main database.
std::string main_db_path();

// What a plain collector receives to end itself.
inline constexpr std::string_view quit_request =
    "POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Sends quit_request to 127.0.0.1 on the port named by the port file beside `main_db` (connection
// time limit 400 ms), reads no answer and waits for nothing. True when the request went out.
bool ask_to_quit(const std::string& main_db);

}  // namespace standalone
