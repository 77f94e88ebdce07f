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
