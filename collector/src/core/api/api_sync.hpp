#pragma once
// GET /api/sync: a plant's stored telegrams and events after two cursors, for another collector.
#include <cstdint>
#include <optional>

#include "core/app.hpp"
#include "http/http.hpp"

namespace api_sync {

constexpr int64_t kDefaultRows = 5000;
constexpr int64_t kMaxRows = 20000;
constexpr int64_t kEventRows = 2000;

// Telegram rows asked for: 5,000 when absent, else clamped to 1..20,000.
int64_t sync_limit(std::optional<int64_t> limit);

// GET /api/sync?since&ev&limit: {"epoch","ev","iface","tel","version"}.
void sync_out(const App& app, http::Request&& req, http::Reply reply);

}  // namespace api_sync
