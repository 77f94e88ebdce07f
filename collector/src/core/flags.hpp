#pragma once
// Process-wide switches read by the guard and the status document.
#include <atomic>
#include <string>

namespace flags {
inline std::atomic<bool> SERVER_MODE{false};
inline std::atomic<bool> LOCK_LOCAL{false};
// Sets both from the main database's meta `server_mode` / `lock_local` ("1" = on).
// A database that cannot be opened leaves them false, silently.
void load_from(const std::string& main_db);
}  // namespace flags
