#pragma once
// Endpoints of Modbus and SunSpec: register reads, the plant's device list, SunSpec discovery and
// the network scan.
#include "core/app.hpp"
#include "http/http.hpp"

namespace api_modbus {

// POST /api/modbus/read: {host, port=502, unit=1, kind, addr, count=1} → {ms, ok, values} or {error, ok}.
void modbus_read(const App& app, http::Request&& req, http::Reply reply);
// GET /api/modbus/devices: the stored device list, or {"devices":[]}.
void modbus_devices_get(const App& app, http::Request&& req, http::Reply reply);
// PUT /api/modbus/devices: any JSON object up to 262,144 bytes as compact text.
void modbus_devices_put(const App& app, http::Request&& req, http::Reply reply);

// POST /api/modbus/sunspec: {host, port=502, unit=1} or [host, port, unit] → the device's models.
void modbus_sunspec(const App& app, http::Request&& req, http::Reply reply);
// GET /api/modbus/scan?hosts&nets&ports&only: Modbus devices on the local networks.
void modbus_scan(const App& app, http::Request&& req, http::Reply reply);

constexpr size_t kDevicesLimit = 262'144;

}  // namespace api_modbus
