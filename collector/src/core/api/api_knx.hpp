#pragma once
// Endpoints of the KNX link: the live feed and the history (api_live.cpp), connecting,
// disconnecting and the identity answer (api_conn.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "http/http.hpp"

namespace api_knx {

// GET /api/live: WebSocket; every stored batch as one text message.
void live(const App& app, http::Request&& req, http::Reply reply);
// GET /api/telegrams?since_id&from_ms&limit: stored telegram rows, ascending id.
void telegrams(const App& app, http::Request&& req, http::Reply reply);
// GET /api/events: the newest events, newest first.
void events(const App& app, http::Request&& req, http::Reply reply);

// POST /api/connect: check, store and start the plant's data source.
void connect(const App& app, http::Request&& req, http::Reply reply);
// POST /api/disconnect: stop the source and forget its settings.
void disconnect(const App& app, http::Request&& req, http::Reply reply);
// GET /api/ident: {"product":"busvane-collector","service":…,"token":…,"version":…}.
void ident(const App& app, http::Request&& req, http::Reply reply);

// ---- pieces with rules of their own ----

// The query of /api/telegrams as given.
struct TelQ {
  std::optional<int64_t> since_id;
  std::optional<double> from_ms;
  std::optional<int64_t> limit;
};
// What the store is asked for.
struct TelRange {
  int64_t since_id = 0;
  int64_t from_us = 0;
  int64_t limit = 0;
};
constexpr int64_t kDefaultRows = 200'000;
constexpr int64_t kEventRows = 20'000;
// from_ms × 1000 cut toward zero and saturated (NaN → 0, negative → 0); limit defaults to
// 200,000 and is clamped to 0..1,000,000.
TelRange tel_range(const TelQ& q);

// Non-empty, only ASCII letters, digits, '-', '.' and ':'.
bool is_collector_host(std::string_view s);
// The compact identity text.
std::string ident_text(bool service, std::string_view token);

}  // namespace api_knx
