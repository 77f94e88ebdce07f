#pragma once
// Starting a plant's connection from its interface settings.
#include <optional>
#include <string>

#include "core/app.hpp"
#include "knxip/tunnel_types.hpp"

// The interface settings stored in a plant database (meta "iface"), when they can be read.
std::optional<tunnel::IfaceConfig> stored_iface(const std::string& db);

// Stops the running connection and starts the one the settings name (capture task, or the pull
// task of a customer's collector for mode "collector"). Blocks up to 3 s: call on the blocking pool.
void start_conn(const App& app, const tunnel::IfaceConfig& cfg);

// Stops the plant's running connection: raise its stop signal, wait at most 3 s, never cancel.
// Blocks: call it on the blocking pool. Returns the slot's lock still held, so a caller that
// starts the next connection can fill the slot before anyone else gets in; drop it otherwise.
std::unique_lock<std::mutex> stop_conn(const App& app);
